// A real GraphQL client against the running server: the full introspection
// query rebuilds exactly our schema, and variables and operation names work.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, cpSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import net from 'node:net';
import { buildClientSchema, buildSchema, getIntrospectionQuery, printSchema } from 'graphql';
import { GraphQLClient, gql } from 'graphql-request';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const buildDir = process.env.KEYVANE_BUILD_DIR || join(repo, 'build');
let server;
let url;

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

before(async () => {
  const dir = mkdtempSync(join(tmpdir(), 'keyvane-node-'));
  cpSync(join(repo, 'templates'), join(dir, 'templates'), { recursive: true });
  const port = await freePort();
  server = spawn(join(buildDir, 'keyvane'), [], {
    cwd: dir,
    env: {
      PATH: process.env.PATH, ADMIN_SECRET: 'a', JWT_SECRET: 'j', DATABASE_TYPE: 'sqlit',
      DATABASE_URL: join(dir, 'k.db'), PORT: String(port), ENV: 'production', KEYVANE_URL: `http://127.0.0.1:${port}`,
    },
    stdio: 'ignore',
  });
  url = `http://127.0.0.1:${port}/graphql`;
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
