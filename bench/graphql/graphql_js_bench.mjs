// Times in graphql-js the queries that graphql_bench times in our runtime, on
// the same schema, for comparison.
//
//   node bench/graphql/graphql_js_bench.mjs
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildSchema, execute, parse, validate } from 'graphql';

const here = dirname(fileURLToPath(import.meta.url));
const read = (name) => readFileSync(join(here, name), 'utf8');

const schema = buildSchema(read('keyvane.graphqls'));
const loginText = read('login.graphql');
const introspectionText = read('introspection.graphql');
const variableValues = JSON.parse(read('login_variables.json'));
const loginResult = JSON.parse(read('login_result.json'));
const rootValue = { login: () => loginResult };

// Runs fn for about `ms` milliseconds after a warm-up; returns ns per call.
function time(fn, ms = 2000) {
  const warmUntil = Date.now() + 300;
  while (Date.now() < warmUntil) fn();
  let n = 0;
  const start = process.hrtime.bigint();
  const end = start + BigInt(ms) * 1000000n;
  let now = start;
  while (now < end) {
    for (let i = 0; i < 100; i++) fn();
    n += 100;
    now = process.hrtime.bigint();
  }
  return Number(now - start) / n;
}

const loginDoc = parse(loginText);
const introspectionDoc = parse(introspectionText);
for (const doc of [loginDoc, introspectionDoc]) {
  const errors = validate(schema, doc);
  if (errors.length) throw new Error(errors[0].message);
}
const check = execute({ schema, document: loginDoc, variableValues, rootValue });
if (check.errors) throw new Error(check.errors[0].message);

const cases = {
  ParseLogin: () => parse(loginText),
  ParseIntrospection: () => parse(introspectionText),
  ValidateLogin: () => validate(schema, loginDoc),
  ValidateIntrospection: () => validate(schema, introspectionDoc),
  ParseValidateLogin: () => validate(schema, parse(loginText)),
  ParseValidateIntrospection: () => validate(schema, parse(introspectionText)),
  ExecuteLogin: () => JSON.stringify(execute({ schema, document: loginDoc, variableValues, rootValue })),
  ExecuteIntrospection: () => JSON.stringify(execute({ schema, document: introspectionDoc })),
  BuildSchema: () => buildSchema(read('keyvane.graphqls')),
};

console.log(`graphql-js ${(await import('graphql')).version}, node ${process.version}`);
for (const [name, fn] of Object.entries(cases)) {
  console.log(`${name.padEnd(28)} ${time(fn).toFixed(0).padStart(10)} ns`);
}
