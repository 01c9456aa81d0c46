// Real GraphQL clients against the running server: the full introspection
// query rebuilds exactly our schema, variables and operation names work, urql
// with its defaults (queries by GET) runs a query, and the graphql-http audit
// of the GraphQL over HTTP specification finds nothing but what we chose.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, cpSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { boundPort } from '../support/keyvane.mjs';
import { buildClientSchema, buildSchema, getIntrospectionQuery, printSchema } from 'graphql';
import { GraphQLClient, gql } from 'graphql-request';
import { Client, fetchExchange } from '@urql/core';
import { serverAudits } from 'graphql-http';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const buildDir = process.env.KEYVANE_BUILD_DIR || join(repo, 'build');
let server;
let url;

before(async () => {
  const dir = mkdtempSync(join(tmpdir(), 'keyvane-node-'));
  cpSync(join(repo, 'templates'), join(dir, 'templates'), { recursive: true });
  const portFile = join(dir, 'keyvane.port');
  server = spawn(join(buildDir, 'keyvane'), [], {
    cwd: dir,
    env: {
      PATH: process.env.PATH, ADMIN_SECRET: 'a', JWT_SECRET: 'j', DATABASE_TYPE: 'sqlit',
      DATABASE_URL: join(dir, 'k.db'), PORT: '0', PORT_FILE: portFile, ENV: 'production',
      KEYVANE_URL: 'http://127.0.0.1:0',
    },
    stdio: 'ignore',
  });
  url = `http://127.0.0.1:${await boundPort(portFile, server)}/graphql`;
  for (let i = 0; i < 100; i++) {
    try {
      await fetch(url, { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{"query":"{__typename}"}' });
      return;
    } catch { await new Promise((r) => setTimeout(r, 100)); }
  }
  throw new Error('server did not start');
});

after(() => server?.kill());

test('introspection rebuilds the schema', async () => {
  const client = new GraphQLClient(url);
  const result = await client.request(getIntrospectionQuery({ inputValueDeprecation: true, specifiedByUrl: true }));
  const sdl = readFileSync(join(repo, 'server', 'graph', 'schema.graphqls'), 'utf8');
  assert.equal(printSchema(buildClientSchema(result)), printSchema(buildSchema(sdl)));
});

test('meta with variables and an operation name', async () => {
  // The client sends the name of the document's operation as operationName.
  const sent = [];
  const client = new GraphQLClient(url, {
    fetch: (input, init) => { sent.push(JSON.parse(init.body)); return fetch(input, init); },
  });
  const doc = gql`
    query Meta($withVersion: Boolean!) { meta { version @include(if: $withVersion) isGithubLoginEnabled } }
  `;
  const data = await client.request(doc, { withVersion: true });
  assert.deepEqual(data, { meta: { version: '0.1.0-local', isGithubLoginEnabled: false } });
  const without = await client.request(doc, { withVersion: false });
  assert.deepEqual(without, { meta: { isGithubLoginEnabled: false } });
  assert.equal(sent[0].operationName, 'Meta');
});

test('urql with its defaults sends queries by GET and mutations by POST', async () => {
  const methods = [];
  const client = new Client({
    url,
    exchanges: [fetchExchange],
    fetch: (input, init) => { methods.push(init?.method || 'GET'); return fetch(input, init); },
  });
  const result = await client.query('query Meta { meta { version } }', {}).toPromise();
  assert.equal(result.error, undefined);
  assert.deepEqual(result.data, { meta: { version: '0.1.0-local' } });
  const mutation = await client.mutation('mutation { logout { message } }', {}).toPromise();
  assert.equal(mutation.error?.graphQLErrors[0]?.message, 'unauthorized');
  assert.deepEqual(methods, ['GET', 'POST']);
});

test('the GraphQL over HTTP audit passes, but for the statuses kept for application/json', async () => {
  // application/json keeps its 422 for documents that do not parse or
  // validate (and a request without a query is such a document); a client that
  // prefers application/graphql-response+json gets 400.
  const kept = new Set([
    'MAY use 400 status code if parameters are invalid',
    'SHOULD use 200 status code on document parsing failure when accepting application/json',
    'SHOULD use 200 status code on document validation failure when accepting application/json',
    'SHOULD use a status code of 200 on variable coercion failure when accepting application/json',
  ]);
  const findings = [];
  for (const audit of serverAudits({ url, fetchFn: fetch })) {
    const result = await audit.fn();
    if (result.status !== 'ok' && !kept.has(audit.name)) findings.push(`${result.status}: ${audit.name}: ${result.reason}`);
  }
  assert.deepEqual(findings, []);
});

test('every type, field, argument and enum value of the schema is described; Int64 says where it is specified', async () => {
  const result = await new GraphQLClient(url).request(getIntrospectionQuery({ specifiedByUrl: true, inputValueDeprecation: true }));
  const builtin = new Set(['String', 'Int', 'Float', 'Boolean', 'ID']);
  const missing = [];
  for (const type of result.__schema.types) {
    if (type.name.startsWith('__') || builtin.has(type.name)) continue;
    if (!type.description) missing.push(type.name);
    for (const field of [...(type.fields || []), ...(type.inputFields || [])]) {
      if (!field.description) missing.push(`${type.name}.${field.name}`);
      for (const arg of field.args || []) if (!arg.description) missing.push(`${type.name}.${field.name}(${arg.name})`);
    }
    for (const value of type.enumValues || []) if (!value.description) missing.push(`${type.name}.${value.name}`);
  }
  assert.deepEqual(missing, []);
  const int64 = result.__schema.types.find((t) => t.name === 'Int64');
  assert.equal(int64.specifiedByURL, '/docs/scalars/Int64');
  const page = await fetch(new URL(int64.specifiedByURL, url));
  assert.equal(page.status, 200);
  assert.match(await page.text(), /seconds since the Unix epoch/);
});
