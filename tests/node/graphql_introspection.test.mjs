// graphql-js as an independent oracle for the GraphQL runtime: the schema that
// graphql-check reports through introspection, rebuilt by graphql-js, must print
// exactly as graphql-js prints the same SDL. Also checks the tool's error output.
//
//   KEYVANE_BUILD_DIR=build node --test tests/node/graphql_introspection.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildClientSchema, buildSchema, getIntrospectionQuery, printSchema } from 'graphql';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir = resolve(process.env.KEYVANE_BUILD_DIR || join(repo, 'build'));
const tool = join(buildDir, 'graphql-check');
const dir = mkdtempSync(join(tmpdir(), 'graphql-check-'));
process.on('exit', () => rmSync(dir, { recursive: true, force: true }));

let counter = 0;
function file(text, ext) {
  const path = join(dir, `f${counter++}.${ext}`);
  writeFileSync(path, text);
  return path;
}

// Runs graphql-check; returns the exit status and the parsed JSON output.
function check(args) {
  const r = spawnSync(tool, args, { encoding: 'utf8' });
  assert.equal(r.error, undefined, `cannot run ${tool}`);
  return { status: r.status, out: JSON.parse(r.stdout) };
}

// Every kind of type, descriptions, deprecation of fields, arguments, input
// fields and enum values, defaults of every input kind, custom and repeatable
// directives, interfaces implementing interfaces, extensions, a schema
// description and non-default root type names.
const SDL = `
"""
The test schema.
"""
schema {
  query: Root
  mutation: Changes
}

"A 64-bit integer."
scalar Int64 @specifiedBy(url: "https://example.com/int64")

scalar Date

"Something with an id."
interface Node {
  id: ID!
}

interface Named implements Node {
  id: ID!
  "The name, maybe shouted."
  name(upper: Boolean = false): String
}

"""
A person.
With two lines.
"""
type User implements Node & Named @tag(name: "a") @tag(name: "b") {
  id: ID!
  name(upper: Boolean = false, locale: String = "en \\"GB\\""): String
  legacy: String @deprecated
  oldName: String @deprecated(reason: "Use \`name\`.")
  age: Int64
  born: Date
  score: Float
  friends(first: Int = 10, after: ID, filter: UserFilter = {role: ADMIN, tags: ["x", "y"]}): [User!]!
  matrix: [[Int]!]
}

type Group implements Node {
  id: ID!
  members(filter: UserFilter): [Member]
  kind: Role!
}

union Member = User | Group

"Roles."
enum Role {
  "Can do everything."
  ADMIN
  EDITOR @deprecated(reason: "Merged into ADMIN.")
  VIEWER
}

input UserFilter {
  role: Role = VIEWER
  tags: [String!] = ["a"]
  minAge: Int64 = 18
  ratio: Float = 0.5
  nested: UserFilter
  since: Date
  retired: Boolean @deprecated(reason: "Always false.")
}

input Login {
  email: String!
  password: String!
  remember: Boolean = true
}

type Root {
  node(id: ID!): Node
  member(id: ID!): Member
  users(filter: UserFilter = {}, limit: Int = 20 @deprecated): [User!]!
}

type Changes {
  login(params: Login!): User!
}

"Labels an element."
directive @tag(name: String!) repeatable on OBJECT | FIELD_DEFINITION | INTERFACE

directive @cost(weight: Int = 1, tags: [String!]) on FIELD_DEFINITION | ARGUMENT_DEFINITION | INPUT_FIELD_DEFINITION | ENUM_VALUE | SCALAR | UNION | ENUM | INPUT_OBJECT | SCHEMA

extend type Root {
  groups: [Group!]
}

extend enum Role @cost {
  GUEST
}
`;

test('graphql-check is built', () => {
  const r = spawnSync(tool, ['--help'], { encoding: 'utf8' });
  assert.equal(r.status, 0, `${tool} --help: ${r.stderr}`);
});

test('introspection rebuilt by graphql-js prints like the SDL', () => {
  const { status, out } = check(['--schema', file(SDL, 'graphqls'), '--introspect']);
  assert.equal(status, 0, JSON.stringify(out.errors));
  assert.equal(out.errors, undefined);
  const expected = printSchema(buildSchema(SDL));
  assert.equal(printSchema(buildClientSchema(out.data)), expected);
});

test("graphql-js's own introspection query validates and runs", () => {
  const query = getIntrospectionQuery({
    descriptions: true,
    specifiedByUrl: true,
    directiveIsRepeatable: true,
    schemaDescription: true,
    inputValueDeprecation: true,
  });
  const schemaFile = file(SDL, 'graphqls');
  const queryFile = file(query, 'graphql');
  const validated = check(['--schema', schemaFile, '--query', queryFile]);
  assert.deepEqual(validated, { status: 0, out: { errors: [] } });
  const { status, out } = check(['--schema', schemaFile, '--query', queryFile, '--introspect']);
  assert.equal(status, 0, JSON.stringify(out.errors));
  assert.equal(printSchema(buildClientSchema(out.data)), printSchema(buildSchema(SDL)));
});

test('errors come out as JSON with locations', () => {
  const schemaFile = file(SDL, 'graphqls');
  const cases = [
    {
      name: 'schema error',
      args: ['--schema', file('type Query { a: Missing }', 'graphqls')],
      errors: [{ message: 'Unknown type "Missing".', locations: [{ line: 1, column: 17 }] }],
    },
    {
      name: 'syntax error',
      args: ['--schema', schemaFile, '--query', file('{\n  users {\n    id\n', 'graphql')],
      errors: [{ message: 'Syntax Error: Expected Name, found <EOF>.', locations: [{ line: 4, column: 1 }] }],
    },
    {
      name: 'validation errors',
      args: ['--schema', schemaFile, '--query', file('query Q($x: Int) {\n  users { nope }\n}', 'graphql')],
      errors: [
        { message: 'Cannot query field "nope" on type "User". Did you mean "name"?', locations: [{ line: 2, column: 11 }] },
        { message: 'Variable "$x" is never used in operation "Q".', locations: [{ line: 1, column: 9 }] },
      ],
    },
  ];
  for (const c of cases) {
    const { status, out } = check(c.args);
    assert.equal(status, 1, c.name);
    assert.deepEqual(out.errors, c.errors, c.name);
  }
});
