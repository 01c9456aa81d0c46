// Differential test of the GraphQL runtime against graphql-js: generated
// schemas and documents (valid ones, and ones broken the way each validation
// rule is broken) are checked by graphql-check and by graphql-js side by side,
// comparing the verdict, the number of errors, their locations and their
// messages. Errors are compared as sets: the two walk documents in different
// orders.
//
//   KEYVANE_BUILD_DIR=build node --test tests/node/graphql_differential.test.mjs
//
// The run is seeded and small by default. For a larger run:
//   KEYVANE_GRAPHQL_DIFF_SCHEMAS=300 KEYVANE_GRAPHQL_DIFF_SEED=$RANDOM node --test ...
// KEYVANE_GRAPHQL_DIFF_DOCS sets the documents per schema (default 30) and
// KEYVANE_GRAPHQL_DIFF_TOOL another graphql-check binary (to measure an older
// build), KEYVANE_GRAPHQL_DIFF_DUMP a file to write every disagreement to. A
// disagreement prints the schema and document; keep each one found in
// graphql_differential_cases.json once it is fixed.
//
// Where the September 2025 edition of the GraphQL specification and graphql-js
// 16 disagree, the runtime follows the edition. The generator stays clear of
// those places, and the cases at the end check the edition's answer there.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  Kind, TypeInfo, buildClientSchema, buildSchema, getNamedType, getNullableType, isAbstractType, isCompositeType,
  isEnumType, isInputObjectType, isInterfaceType, isLeafType, isListType, isNonNullType, isObjectType, isScalarType,
  isUnionType, parse, print, printSchema, resolveSchemaCoordinate, validate, validateSchema, visit, visitWithTypeInfo,
} from 'graphql';

const here = dirname(fileURLToPath(import.meta.url));
const buildDir = resolve(process.env.KEYVANE_BUILD_DIR || join(here, '..', '..', 'build'));
const tool = process.env.KEYVANE_GRAPHQL_DIFF_TOOL || join(buildDir, 'graphql-check');
const SEED = Number(process.env.KEYVANE_GRAPHQL_DIFF_SEED || 20250901);
const SCHEMAS = Number(process.env.KEYVANE_GRAPHQL_DIFF_SCHEMAS || 12);
const DOCS = Number(process.env.KEYVANE_GRAPHQL_DIFF_DOCS || 30);

const dir = mkdtempSync(join(tmpdir(), 'graphql-diff-'));
process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
let fileCounter = 0;
function file(text, ext) {
  const path = join(dir, `f${fileCounter++}.${ext}`);
  writeFileSync(path, text);
  return path;
}

// ---- the two sides ----

function ours(schemaFile, query) {
  const r = spawnSync(tool, ['--schema', schemaFile, '--query', file(query, 'graphql')], { encoding: 'utf8' });
  assert.equal(r.error, undefined, `cannot run ${tool}`);
  if (r.status !== 0 && r.status !== 1) throw new Error(`graphql-check failed (${r.status}): ${r.stderr}`);
  return JSON.parse(r.stdout).errors.map(normalize);
}

function theirs(schema, query) {
  let doc;
  try {
    doc = parse(query);
  } catch (e) {
    return [normalize(e)];
  }
  try {
    return validate(schema, doc).map(normalize);
  } catch (e) {
    // graphql-js 16 throws from its subscription rule when a root selection's
    // @skip or @include lacks its argument; the edition forbids them there.
    return null;
  }
}

function normalize(e) {
  return { message: e.message, locations: (e.locations || []).map((l) => [l.line, l.column]) };
}

const key = (e) => JSON.stringify([e.message, e.locations]);
const sorted = (errors) => [...errors].sort((a, b) => (key(a) < key(b) ? -1 : key(a) > key(b) ? 1 : 0));

// Agreement of one document's two error lists on each measure.
function compare(a, b) {
  const locs = (errors) => JSON.stringify(sorted(errors).map((e) => e.locations).sort());
  const messages = (errors) => JSON.stringify(errors.map((e) => e.message).sort());
  return {
    verdict: (a.length === 0) === (b.length === 0),
    count: a.length === b.length,
    locations: locs(a) === locs(b),
    messages: messages(a) === messages(b),
    all: JSON.stringify(sorted(a)) === JSON.stringify(sorted(b)),
  };
}

// ---- a seeded generator ----

function rng(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) | 0;
    let t = Math.imul(a ^ (a >>> 15), 1 | a);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const r = {
    next,
    int: (n) => Math.floor(next() * n),
    chance: (p) => next() < p,
    pick: (xs) => xs[Math.floor(next() * xs.length)],
    some: (xs, min = 0, max = xs.length) => {
      const pool = [...xs];
      const n = Math.min(pool.length, min + Math.floor(next() * (max - min + 1)));
      const out = [];
      while (out.length < n) out.push(pool.splice(Math.floor(next() * pool.length), 1)[0]);
      return out;
    },
  };
  return r;
}

// A misspelling of a name: a letter dropped, doubled, swapped or changed, or a
// change of case; sometimes a name far from anything.
function typo(name, r) {
  if (r.chance(0.15)) return r.pick(['zzz', 'unknownThing', 'x', 'Nope']);
  const i = r.int(name.length);
  switch (r.int(5)) {
    case 0: return name.length > 1 ? name.slice(0, i) + name.slice(i + 1) : name + 'x';
    case 1: return name.slice(0, i) + name[i] + name.slice(i);
    case 2: return i + 1 < name.length && name[i] !== name[i + 1]
      ? name.slice(0, i) + name[i + 1] + name[i] + name.slice(i + 2) : name + 's';
    case 3: return name.slice(0, i) + (name[i] === 'q' ? 'w' : 'q') + name.slice(i + 1);
    default: return name[0] === name[0].toUpperCase() ? name[0].toLowerCase() + name.slice(1)
      : name[0].toUpperCase() + name.slice(1);
  }
}

const STRINGS = ['Ana 🌸', 'plain', '', 'naïve café', '\\u{1F600} escaped', 'tab\\tquote\\"', '日本語', 'x\\uD83D\\uDE00y'];

// A schema as SDL. Every field name has one type and one argument list
// throughout the schema, so that valid documents never ask for conflicting
// fields by accident.
function generateSchema(r) {
  const enums = r.some(['Color', 'Size', 'Status', 'Mood'], 1, 3);
  const enumValues = {
    Color: ['RED', 'GREEN', 'BLUE'], Size: ['SMALL', 'MEDIUM', 'LARGE', 'XL2', 'XL10'],
    Status: ['ACTIVE', 'CLOSED', 'PENDING'], Mood: ['HAPPY', 'SAD'],
  };
  const custom = r.chance(0.5) ? ['Date'] : [];
  const scalars = ['Int', 'Float', 'String', 'Boolean', 'ID', ...custom];
  const leafTypes = [...scalars, ...enums];
  const sdl = [];
  for (const s of custom) sdl.push(`scalar ${s}`);
  const chosenValues = {};
  for (const e of enums) {
    chosenValues[e] = r.some(enumValues[e], 2);
    sdl.push(`enum ${e} { ${chosenValues[e].join(' ')} }`);
  }

  const wrapLeaf = (t) => r.pick([t, t, `${t}!`, `[${t}]`, `[${t}!]`, `[${t}!]!`]);
  // Input objects: each may use the ones before it, and itself through a
  // nullable field.
  const inputs = [];
  for (const name of r.some(['Filter', 'Range', 'Order', 'Match'], 1, 3)) {
    const fields = [];
    for (const f of r.some(['text', 'min', 'max', 'flag', 'kind', 'tags', 'limit', 'when'], 1, 4)) {
      const t = wrapLeaf(r.pick(leafTypes));
      const dflt = !t.endsWith('!') && r.chance(0.2) ? ` = ${t.startsWith('[') ? '[]' : 'null'}` : '';
      fields.push(`${f}: ${t}${dflt}`);
    }
    if (inputs.length && r.chance(0.5)) fields.push(`nested: ${r.pick(inputs)}${r.chance(0.3) ? '!' : ''}`);
    if (r.chance(0.3)) fields.push(`self: ${name}`);
    sdl.push(`input ${name} { ${fields.join(' ')} }`);
    inputs.push(name);
  }
  if (r.chance(0.7)) {
    const fields = r.some(['id', 'slug', 'code', 'range'], 2).map((f) => `${f}: ${f === 'range' ? r.pick(inputs) : r.pick(['ID', 'String', 'Int'])}`);
    sdl.push(`input Selector @oneOf { ${fields.join(' ')} }`);
    inputs.push('Selector');
  }
  const inputTypes = [...leafTypes, ...inputs];

  // The argument lists of fields, by field name.
  const args = {};
  const argList = () => {
    if (r.chance(0.5)) return '';
    const list = r.some(['first', 'filter', 'by', 'upper', 'kind', 'at', 'ids'], 1, 3).map((a) => {
      let t = r.pick(inputTypes);
      if (a === 'by' && inputs.includes('Selector')) t = 'Selector';
      if (a === 'ids') t = '[ID!]';
      const required = r.chance(0.3);
      const dflt = !required && isLeafName(t) && r.chance(0.2) ? ` = ${defaultFor(t)}` : '';
      return `${a}: ${t}${required ? '!' : ''}${dflt}`;
    });
    return `(${list.join(', ')})`;
  };
  const isLeafName = (t) => scalars.includes(t) || enums.includes(t);
  const defaultFor = (t) => ({ Int: '3', Float: '1.5', String: '"d"', Boolean: 'true', ID: '"7"', Date: '"2025-09-01"' }[t]
    ?? chosenValues[t][0]);
  const fieldDef = (name, type) => {
    if (!(name in args)) args[name] = argList();
    return `${name}${args[name]}: ${type}`;
  };

  const leafFields = {};
  for (const f of ['id', 'name', 'title', 'count', 'score', 'active', 'tone', 'size', 'label', 'tags', 'born']) {
    const base = { id: 'ID!', name: 'String', title: 'String!', count: 'Int', score: 'Float', active: 'Boolean' }[f];
    leafFields[f] = base ?? wrapLeaf(r.pick(leafTypes));
  }
  const interfaces = r.some(['Node', 'Named', 'Entity'], 1, 2);
  const objects = r.some(['Person', 'Pet', 'Book', 'Shop', 'Tree', 'Car'], 3, 5);
  const unions = r.some(['Thing', 'Result'], 0, 2);
  const composite = [...interfaces, ...objects, ...unions];
  const compositeField = (t) => t[0].toLowerCase() + t.slice(1);
  const compositeType = {};
  for (const t of composite) compositeType[compositeField(t)] = r.pick([t, `${t}!`, `[${t}]`, `[${t}!]!`]);

  const ifaceFields = {};
  for (const [i, name] of interfaces.entries()) {
    const fields = r.some(Object.keys(leafFields), 1, 3);
    if (r.chance(0.5)) fields.push(compositeField(r.pick(objects)));
    const parents = i > 0 && r.chance(0.5) ? [interfaces[0]] : [];
    for (const p of parents) for (const f of ifaceFields[p]) if (!fields.includes(f)) fields.push(f);
    ifaceFields[name] = fields;
    const impl = parents.length ? ` implements ${parents.join(' & ')}` : '';
    sdl.push(`interface ${name}${impl} { ${fields.map((f) => fieldDef(f, leafFields[f] ?? compositeType[f])).join(' ')} }`);
  }
  const implementsOf = {};
  for (const name of objects) {
    const ifaces = r.some(interfaces, 0, interfaces.length);
    for (const i of ifaces) for (const p of interfaces) if (ifaceFields[i] !== ifaceFields[p] && sdl.some((l) => l.startsWith(`interface ${i} implements ${p}`)) && !ifaces.includes(p)) ifaces.push(p);
    implementsOf[name] = ifaces;
    const fields = new Set(ifaces.flatMap((i) => ifaceFields[i]));
    for (const f of r.some(Object.keys(leafFields), 1, 4)) fields.add(f);
    for (const t of r.some(composite, 0, 2)) fields.add(compositeField(t));
    const impl = ifaces.length ? ` implements ${ifaces.join(' & ')}` : '';
    sdl.push(`type ${name}${impl} { ${[...fields].map((f) => fieldDef(f, leafFields[f] ?? compositeType[f])).join(' ')} }`);
  }
  for (const u of unions) sdl.push(`union ${u} = ${r.some(objects, 1, 3).join(' | ')}`);
  // Interfaces nobody implements still need a possible type for fragments to be useful.
  sdl.push(`type Query { ${composite.map((t) => fieldDef(compositeField(t), compositeType[compositeField(t)])).join(' ')} ${fieldDef('count', leafFields.count)} }`);
  if (r.chance(0.5)) sdl.push(`type Mutation { ${r.some(composite, 1, 2).map((t) => fieldDef(`save${t}`, t)).join(' ')} }`);
  if (r.chance(0.5)) sdl.push(`type Subscription { ${r.some(composite, 2, 3).map((t) => fieldDef(`on${t}`, t)).join(' ')} ${fieldDef('ticks', 'Int')} }`);
  sdl.push('directive @tag(name: String) repeatable on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT | FRAGMENT_DEFINITION');
  sdl.push('directive @once(why: String) on FIELD | QUERY | MUTATION | VARIABLE_DEFINITION');
  return sdl.join('\n') + '\n';
}

// A valid document for the schema: fields with arguments (literals and
// variables), aliases, fragments and inline fragments, directives.
function generateDocument(schema, r) {
  const roots = [['query', schema.getQueryType()], ['mutation', schema.getMutationType()],
    ['subscription', schema.getSubscriptionType()]].filter(([, t]) => t);
  const opCount = r.chance(0.8) ? 1 : 2;
  const fragments = [];
  let aliasCounter = 0;
  let fragmentCounter = 0;
  const ops = [];
  for (let o = 0; o < opCount; o++) {
    const [kind, root] = r.pick(roots);
    const state = { vars: [], kind, shared: opCount > 1, subscription: kind === 'subscription' };
    let body;
    if (kind === 'subscription') {
      // One root field; no @skip or @include anywhere in it.
      body = field(root, r.pick(Object.values(root.getFields())), state, 2);
    } else {
      body = selections(root, state, 3);
    }
    const vars = state.vars.length ? `(${state.vars.map((v) => `$${v.name}: ${v.type}${v.dflt ?? ''}`).join(', ')})` : '';
    const named = opCount > 1 || vars || r.chance(0.5);
    const name = named ? ` Op${o}` : '';
    const dirs = kind === 'query' && r.chance(0.1) ? ' @once' : '';
    const desc = r.chance(0.1) ? '"An operation."\n' : '';
    ops.push(named || kind !== 'query' || dirs ? `${desc}${kind}${name}${vars}${dirs} { ${body} }` : `{ ${body} }`);
  }
  return [...ops, ...fragments].join('\n') + '\n';

  function selections(type, state, depth) {
    const out = [];
    const fields = isUnionType(type) ? [] : Object.values(type.getFields());
    const n = 1 + r.int(3);
    for (let i = 0; i < n; i++) {
      const c = r.next();
      if (fields.length && c < 0.65) out.push(field(type, r.pick(fields), state, depth));
      else if (c < 0.75) out.push('__typename');
      else if (c < 0.88) out.push(inline(type, state, depth));
      else out.push(spread(type, state, depth));
    }
    return out.join(' ');
  }

  function directives(state) {
    if (state.subscription || !r.chance(0.15)) return '';
    const d = r.pick(['skip', 'include', 'tag']);
    if (d === 'tag') return r.chance(0.5) ? ' @tag' : ` @tag(name: "${r.pick(STRINGS)}")`;
    return ` @${d}(if: ${r.chance(0.3) && !state.shared ? variable(schema.getType('Boolean'), state, true) : r.pick(['true', 'false'])})`;
  }

  function field(parent, def, state, depth) {
    const named = getNamedType(def.type);
    const args = def.args.filter((a) => isNonNullType(a.type) && a.defaultValue === undefined || r.chance(0.4));
    const argText = args.length ? `(${args.map((a) => `${a.name}: ${value(a.type, state, false)}`).join(', ')})` : '';
    const alias = argText || r.chance(0.1) ? `a${aliasCounter++}: ` : '';
    const sub = isLeafType(named) ? '' : depth > 0 ? ` { ${selections(named, state, depth - 1)} }` : ' { __typename }';
    return `${alias}${def.name}${argText}${directives(state)}${sub}`;
  }

  // Types whose fragments may be spread where `type` is in scope.
  function overlapping(type) {
    return Object.values(schema.getTypeMap()).filter((t) => isCompositeType(t) && !t.name.startsWith('__') &&
      t !== schema.getSubscriptionType() && t !== schema.getMutationType() && overlaps(type, t));
  }
  function possible(t) { return isAbstractType(t) ? schema.getPossibleTypes(t) : [t]; }
  function overlaps(a, b) { return possible(a).some((x) => possible(b).includes(x)); }

  function inline(type, state, depth) {
    const candidates = overlapping(type);
    const on = candidates.length && r.chance(0.8) ? r.pick(candidates) : null;
    const body = selections(on ?? type, state, Math.max(0, depth - 1));
    return `... ${on ? `on ${on.name} ` : ''}${directives(state).trim()} { ${body} }`.replace(/ {2,}/g, ' ');
  }

  function spread(type, state, depth) {
    const candidates = overlapping(type);
    if (!candidates.length || fragmentCounter > 3 || state.inFragment) return '__typename';
    const on = r.pick(candidates);
    const name = `F${fragmentCounter++}`;
    const inner = { ...state, inFragment: true };
    const body = selections(on, inner, Math.max(0, depth - 1));
    fragments.push(`${r.chance(0.1) ? '"A fragment."\n' : ''}fragment ${name} on ${on.name}${directives(inner)} { ${body} }`);
    return `...${name}${directives(state)}`;
  }

  function variable(type, state, exact) {
    const v = { name: `v${state.vars.length}`, type: String(type) };
    // A nullable position also takes a non-null variable.
    if (!exact && !isNonNullType(type) && r.chance(0.3)) v.type = `${type}!`;
    state.vars.push(v);
    return `$${v.name}`;
  }

  function value(type, state, inList, oneOfField = false) {
    const canVar = !state.shared && !state.inFragmentShared;
    if (canVar && r.chance(0.2)) {
      return variable(oneOfField && !isNonNullType(type) ? `${type}!` : type, state, oneOfField);
    }
    if (!isNonNullType(type) && !oneOfField && r.chance(0.05)) return 'null';
    const t = getNullableType(type);
    if (isListType(t)) {
      if (r.chance(0.3)) return value(t.ofType, state, true);
      return `[${Array.from({ length: r.int(3) }, () => value(t.ofType, state, true)).join(', ')}]`;
    }
    if (isEnumType(t)) return r.pick(t.getValues()).name;
    if (isInputObjectType(t)) {
      const fields = Object.values(t.getFields());
      if (t.isOneOf) {
        const f = r.pick(fields);
        return `{${f.name}: ${value(f.type, state, false, true)}}`;
      }
      const chosen = fields.filter((f) => (isNonNullType(f.type) && f.defaultValue === undefined) ||
        (r.chance(0.4) && !(getNamedType(f.type) === t && r.chance(0.7))));
      return `{${chosen.map((f) => `${f.name}: ${value(f.type, state, false)}`).join(', ')}}`;
    }
    switch (t.name) {
      case 'Int': return String(r.int(2000) - 1000);
      case 'Float': return r.pick(['1.5', '-0.25', '3', '2e3']);
      case 'Boolean': return r.pick(['true', 'false']);
      case 'ID': return r.chance(0.5) ? String(r.int(100)) : '"id-1"';
      default: return r.chance(0.1) ? '"""block\n  string"""' : `"${r.pick(STRINGS)}"`;
    }
  }
}

// ---- ways to break a document, one per rule (or family of rules) ----

// Nodes of the document with their types (graphql-js's TypeInfo).
function nodesOf(schema, ast, kinds) {
  const out = [];
  const info = new TypeInfo(schema);
  visit(ast, visitWithTypeInfo(info, {
    enter(node, key, parent, path, ancestors) {
      if (kinds.includes(node.kind)) {
        out.push({ node, parent, key, ancestors: [...ancestors], type: info.getType(), parentType: info.getParentType(),
          inputType: info.getInputType(), parentInputType: info.getParentInputType(), fieldDef: info.getFieldDef(),
          argument: info.getArgument() });
      }
    },
  }));
  return out;
}

const name = (value) => ({ kind: Kind.NAME, value });
const fieldNode = (n, alias) => ({ kind: Kind.FIELD, name: name(n), alias: alias ? name(alias) : undefined, arguments: [], directives: [] });

const BREAKERS = {
  unknownField(schema, ast, r) {
    const fields = nodesOf(schema, ast, [Kind.FIELD]).filter((f) => f.node.name.value !== '__typename');
    if (!fields.length) return false;
    const f = r.pick(fields).node;
    f.name = name(typo(f.name.value, r));
    return true;
  },
  unknownArgument(schema, ast, r) {
    const args = nodesOf(schema, ast, [Kind.ARGUMENT]);
    if (!args.length) {
      const fields = nodesOf(schema, ast, [Kind.FIELD]);
      const f = r.pick(fields).node;
      f.arguments = [...(f.arguments || []), { kind: Kind.ARGUMENT, name: name(r.pick(['first', 'limt', 'x'])), value: { kind: Kind.INT, value: '1' } }];
      return true;
    }
    const a = r.pick(args).node;
    a.name = name(typo(a.name.value, r));
    return true;
  },
  missingArgument(schema, ast, r) {
    const owners = nodesOf(schema, ast, [Kind.FIELD, Kind.DIRECTIVE]).filter((f) => f.node.arguments?.length);
    if (!owners.length) return false;
    const o = r.pick(owners).node;
    o.arguments = o.arguments.filter((_, i) => i !== r.int(o.arguments.length));
    return true;
  },
  duplicateArgument(schema, ast, r) {
    const owners = nodesOf(schema, ast, [Kind.FIELD, Kind.DIRECTIVE]).filter((f) => f.node.arguments?.length);
    if (!owners.length) return false;
    const o = r.pick(owners).node;
    o.arguments = [...o.arguments, r.pick(o.arguments)];
    return true;
  },
  wrongValue(schema, ast, r) {
    const places = nodesOf(schema, ast, [Kind.ARGUMENT, Kind.OBJECT_FIELD]);
    if (!places.length) return false;
    const p = r.pick(places).node;
    p.value = r.pick([
      { kind: Kind.INT, value: r.pick(['1', '2147483648', '-3']) }, { kind: Kind.FLOAT, value: '1.5' },
      { kind: Kind.STRING, value: r.pick(['x', 'RED', '12']) }, { kind: Kind.BOOLEAN, value: true }, { kind: Kind.NULL },
      { kind: Kind.ENUM, value: r.pick(['RED', 'SMALL', 'NOPE', 'ACTIVE']) },
      { kind: Kind.LIST, values: [{ kind: Kind.INT, value: '1' }, { kind: Kind.STRING, value: 'a' }] },
      { kind: Kind.OBJECT, fields: [{ kind: Kind.OBJECT_FIELD, name: name(r.pick(['text', 'min', 'id', 'q'])), value: { kind: Kind.INT, value: '4' } }] },
    ]);
    return true;
  },
  unknownEnumValue(schema, ast, r) {
    const values = nodesOf(schema, ast, [Kind.ENUM]);
    if (!values.length) return false;
    const v = r.pick(values).node;
    v.value = typo(v.value, r);
    return true;
  },
  inputFields(schema, ast, r) {
    const objects = nodesOf(schema, ast, [Kind.OBJECT]);
    if (!objects.length) return false;
    const o = r.pick(objects).node;
    const what = r.int(4);
    if (what === 0 && o.fields.length) o.fields = [...o.fields, r.pick(o.fields)];
    else if (what === 1 && o.fields.length) o.fields = o.fields.slice(1);
    else if (what === 2 && o.fields.length) o.fields[0] = { ...o.fields[0], name: name(typo(o.fields[0].name.value, r)) };
    else o.fields = [...o.fields, { kind: Kind.OBJECT_FIELD, name: name(r.pick(['min', 'text', 'extra', 'id'])), value: { kind: Kind.NULL } }];
    return true;
  },
  oneOf(schema, ast, r) {
    const objects = nodesOf(schema, ast, [Kind.OBJECT]).filter((o) => getNamedType(o.inputType)?.isOneOf);
    if (!objects.length) return false;
    const { node, inputType } = r.pick(objects);
    const fields = Object.values(getNamedType(inputType).getFields());
    const what = r.int(3);
    if (what === 0) node.fields = [];
    else if (what === 1) node.fields = [...node.fields, ...fields.filter((f) => f.name !== node.fields[0]?.name).slice(0, 1).map((f) => ({ kind: Kind.OBJECT_FIELD, name: name(f.name), value: { kind: Kind.STRING, value: '1' } }))];
    else node.fields = node.fields.map((f) => ({ ...f, value: { kind: Kind.NULL } }));
    return true;
  },
  selectionSets(schema, ast, r) {
    const fields = nodesOf(schema, ast, [Kind.FIELD]);
    const f = r.pick(fields).node;
    if (f.selectionSet) delete f.selectionSet;
    else f.selectionSet = { kind: Kind.SELECTION_SET, selections: [fieldNode(r.pick(['id', 'name', '__typename']))] };
    return true;
  },
  typeConditions(schema, ast, r) {
    const frags = nodesOf(schema, ast, [Kind.INLINE_FRAGMENT, Kind.FRAGMENT_DEFINITION]).filter((f) => f.node.typeCondition);
    if (!frags.length) return false;
    const f = r.pick(frags).node;
    const types = Object.keys(schema.getTypeMap()).filter((t) => !t.startsWith('__'));
    f.typeCondition = { kind: Kind.NAMED_TYPE, name: name(r.chance(0.3) ? typo(f.typeCondition.name.value, r) : r.pick(types)) };
    return true;
  },
  directives(schema, ast, r) {
    // Not in subscriptions: @skip and @include at their root are the edition's case.
    const places = nodesOf(schema, ast, [Kind.FIELD, Kind.INLINE_FRAGMENT, Kind.FRAGMENT_SPREAD, Kind.OPERATION_DEFINITION, Kind.FRAGMENT_DEFINITION, Kind.VARIABLE_DEFINITION])
      .filter((p) => ![p.node, ...p.ancestors].some((n) => n.kind === Kind.OPERATION_DEFINITION && n.operation === 'subscription') &&
        p.parentType !== schema.getSubscriptionType());
    if (!places.length) return false;
    const p = r.pick(places).node;
    const d = r.pick([
      { name: 'skip', args: [] }, { name: 'include', args: [['if', { kind: Kind.STRING, value: 'yes' }]] },
      { name: 'once', args: [] }, { name: 'tag', args: [['name', { kind: Kind.INT, value: '3' }]] },
      { name: 'deprecated', args: [] }, { name: typo('include', r), args: [] }, { name: 'nope', args: [] },
      { name: 'once', args: [['when', { kind: Kind.BOOLEAN, value: true }]] },
      { name: 'skip', args: [['if', { kind: Kind.BOOLEAN, value: true }]], twice: true },
    ]);
    const node = { kind: Kind.DIRECTIVE, name: name(d.name), arguments: d.args.map(([n, v]) => ({ kind: Kind.ARGUMENT, name: name(n), value: v })) };
    p.directives = [...(p.directives || []), node, ...(d.twice ? [node] : [])];
    return true;
  },
  variables(schema, ast, r) {
    const ops = ast.definitions.filter((d) => d.kind === Kind.OPERATION_DEFINITION);
    const op = r.pick(ops);
    op.variableDefinitions = [...(op.variableDefinitions || [])];
    const typeNode = (t) => ({ kind: Kind.NAMED_TYPE, name: name(t) });
    const def = (n, t) => ({ kind: Kind.VARIABLE_DEFINITION, variable: { kind: Kind.VARIABLE, name: name(n) }, type: t, directives: [] });
    const what = r.int(6);
    const uses = nodesOf(schema, { kind: Kind.DOCUMENT, definitions: [op] }, [Kind.VARIABLE]).filter((v) => v.key !== 'variable');
    if (what === 0) op.variableDefinitions.push(def('unused', typeNode('Int')));
    else if (what === 1 && op.variableDefinitions.length) op.variableDefinitions.push(r.pick(op.variableDefinitions));
    else if (what === 2 && op.variableDefinitions.length) {
      const i = r.int(op.variableDefinitions.length);
      const types = Object.keys(schema.getTypeMap()).filter((t) => !t.startsWith('__'));
      op.variableDefinitions[i] = { ...op.variableDefinitions[i], type: r.chance(0.5) ? typeNode(r.pick(types)) : { kind: Kind.LIST_TYPE, type: typeNode(r.chance(0.5) ? 'Nope' : r.pick(types)) } };
    } else if (what === 3 && op.variableDefinitions.length) {
      const i = r.int(op.variableDefinitions.length);
      const t = op.variableDefinitions[i].type;
      op.variableDefinitions[i] = { ...op.variableDefinitions[i], type: t.kind === Kind.NON_NULL_TYPE ? t.type : { kind: Kind.NON_NULL_TYPE, type: t } };
      if (r.chance(0.5)) op.variableDefinitions[i].defaultValue = { kind: Kind.NULL };
    } else if (what === 4 && uses.length) {
      r.pick(uses).node.name = name('undefinedVar');
    } else {
      const places = nodesOf(schema, ast, [Kind.ARGUMENT]);
      if (!places.length) return false;
      r.pick(places).node.value = { kind: Kind.VARIABLE, name: name(r.chance(0.5) ? 'nowhere' : op.variableDefinitions[0]?.variable.name.value ?? 'v0') };
    }
    return true;
  },
  fragments(schema, ast, r) {
    const frags = ast.definitions.filter((d) => d.kind === Kind.FRAGMENT_DEFINITION);
    const what = r.int(5);
    const objects = Object.values(schema.getTypeMap()).filter((t) => isObjectType(t) && !t.name.startsWith('__'));
    if (what === 0) {
      ast.definitions.push(parse(`fragment Unused on ${r.pick(objects).name} { __typename }`).definitions[0]);
    } else if (what === 1) {
      const sets = nodesOf(schema, ast, [Kind.SELECTION_SET]);
      r.pick(sets).node.selections.push({ kind: Kind.FRAGMENT_SPREAD, name: name(frags.length && r.chance(0.5) ? typo(frags[0].name.value, r) : 'Missing'), directives: [] });
    } else if (what === 2 && frags.length) {
      const f = r.pick(frags);
      const target = r.pick(frags);
      f.selectionSet.selections.push({ kind: Kind.FRAGMENT_SPREAD, name: name(target.name.value), directives: [] });
      if (target !== f && r.chance(0.5)) target.selectionSet.selections.push({ kind: Kind.FRAGMENT_SPREAD, name: name(f.name.value), directives: [] });
    } else if (what === 3 && frags.length) {
      ast.definitions.push(r.pick(frags));
    } else {
      // A spread of a fragment on a type that cannot occur here.
      const sets = nodesOf(schema, ast, [Kind.SELECTION_SET]).filter((s) => s.parentType);
      const s = r.pick(sets);
      const other = objects.filter((o) => !s.parentType || !(isAbstractType(s.parentType) ? schema.isSubType(s.parentType, o) : s.parentType === o));
      if (!other.length) return false;
      s.node.selections.push({ kind: Kind.INLINE_FRAGMENT, typeCondition: { kind: Kind.NAMED_TYPE, name: name(r.pick(other).name) }, directives: [], selectionSet: { kind: Kind.SELECTION_SET, selections: [fieldNode('__typename')] } });
    }
    return true;
  },
  operations(schema, ast, r) {
    const ops = ast.definitions.filter((d) => d.kind === Kind.OPERATION_DEFINITION);
    const what = r.int(4);
    if (what === 0) ast.definitions.push(parse('{ __typename }').definitions[0]);
    else if (what === 1 && ops[0].name) ast.definitions.push({ ...ops[0] });
    else if (what === 2) ast.definitions.push(parse('type Extra { a: Int }').definitions[0]);
    else {
      const sub = schema.getSubscriptionType();
      if (!sub) return false;
      const fields = Object.keys(sub.getFields());
      ast.definitions.push(parse(r.chance(0.3) ? 'subscription S { __typename }'
        : `subscription S { ${fields[0]} { __typename } a: ${fields[fields.length - 1]} { __typename } }`).definitions[0]);
    }
    return true;
  },
  conflicts(schema, ast, r) {
    const sets = nodesOf(schema, ast, [Kind.SELECTION_SET]).filter((s) => s.parentType && !isUnionType(s.parentType));
    if (!sets.length) return false;
    const s = r.pick(sets);
    const fields = Object.values(s.parentType.getFields());
    const a = r.pick(fields);
    const b = r.pick(fields);
    const sub = (f) => (isLeafType(getNamedType(f.type)) ? undefined : { kind: Kind.SELECTION_SET, selections: [fieldNode('__typename')] });
    s.node.selections.push({ ...fieldNode(a.name, 'same'), selectionSet: sub(a) }, { ...fieldNode(b.name, 'same'), selectionSet: sub(b),
      arguments: b.args.length && r.chance(0.5) ? [{ kind: Kind.ARGUMENT, name: name(b.args[0].name), value: { kind: Kind.NULL } }] : [] });
    return true;
  },
};

function breakDocument(schema, text, r) {
  const ast = parse(text);
  const names = Object.keys(BREAKERS);
  const applied = [];
  const n = r.chance(0.75) ? 1 : 2 + r.int(2);
  for (let tries = 0; applied.length < n && tries < 10; tries++) {
    const b = r.pick(names);
    if (BREAKERS[b](schema, ast, r)) applied.push(b);
  }
  return { text: print(ast), rules: applied };
}

// ---- the run ----

// The differences the runtime keeps on purpose, taken out of both sides
// before comparing (each has its case in the edition test below):
// - a nullable variable in a field of a OneOf input object that is itself in
//   a non-null or list position: graphql-js misses it there, the edition not;
// - merging conflicts in a document with a fragment cycle: the runtime leaves
//   such documents to the cycle rule (their expansion has no end).
function withoutKnownDifferences(a, b, query) {
  let adjusted = false;
  const oneOfVariable = (e) => e.message.includes('but must be non-nullable to be used for OneOf Input Object');
  const cycle = b.some((e) => e.message.startsWith('Cannot spread fragment'));
  const merging = (e) => e.message.startsWith('Fields "');
  const theirKeys = new Set(b.map(key));
  const a2 = a.filter((e) => !(oneOfVariable(e) && !theirKeys.has(key(e))) && !(cycle && merging(e)));
  const b2 = b.filter((e) => !(cycle && merging(e)));
  adjusted = a2.length !== a.length || b2.length !== b.length;
  return { a: a2, b: b2, adjusted };
}

const totals = { documents: 0, skipped: 0, adjusted: 0, invalid: 0, verdict: 0, count: 0, locations: 0, messages: 0, all: 0 };
const failures = [];

function checkCase(sdl, schemaFile, schema, query, label) {
  const raw = ours(schemaFile, query);
  const js = theirs(schema, query);
  if (!js) {
    totals.skipped++;
    return;
  }
  const { a, b, adjusted } = withoutKnownDifferences(raw, js, query);
  if (adjusted) totals.adjusted++;
  const c = compare(a, b);
  totals.documents++;
  if (b.length) totals.invalid++;
  for (const k of ['verdict', 'count', 'locations', 'messages', 'all']) if (c[k]) totals[k]++;
  if (!c.all) failures.push({ label, schema: sdl, query, ours: sorted(raw), graphqljs: sorted(js) });
}

test('the runtime and graphql-js agree on generated documents', () => {
  const r = rng(SEED);
  for (let s = 0; s < SCHEMAS; s++) {
    const sdl = generateSchema(r);
    const schema = buildSchema(sdl);
    assert.deepEqual(validateSchema(schema).map((e) => e.message), [], sdl);
    const schemaFile = file(sdl, 'graphqls');
    for (let d = 0; d < DOCS; d++) {
      const valid = generateDocument(schema, r);
      if (d % 3 === 0) {
        checkCase(sdl, schemaFile, schema, valid, 'valid');
      } else {
        const broken = breakDocument(schema, valid, r);
        checkCase(sdl, schemaFile, schema, broken.text, broken.rules.join('+'));
      }
    }
  }
  const pct = (k) => `${k} ${(100 * totals[k] / totals.documents).toFixed(1)}%`;
  const summary = `${totals.documents} documents (${totals.invalid} invalid by graphql-js, ${totals.skipped} skipped, ` +
    `${totals.adjusted} with a known difference taken out), seed ${SEED}: ` +
    ['verdict', 'count', 'locations', 'messages', 'all'].map(pct).join(', ');
  console.log(summary);
  for (const f of failures.slice(0, 3)) console.log(JSON.stringify(f, null, 1));
  if (process.env.KEYVANE_GRAPHQL_DIFF_DUMP) writeFileSync(process.env.KEYVANE_GRAPHQL_DIFF_DUMP, JSON.stringify(failures, null, 1));
  assert.equal(failures.length, 0, `${failures.length} disagreements; ${summary}`);
});

test('each disagreement found before stays fixed', () => {
  const cases = JSON.parse(readFileSync(join(here, 'graphql_differential_cases.json'), 'utf8'));
  const wrong = [];
  for (const c of cases) {
    const schema = buildSchema(c.schema);
    const a = ours(file(c.schema, 'graphqls'), c.query);
    const b = theirs(schema, c.query);
    if (!compare(a, b).all) wrong.push({ ...c, ours: sorted(a), graphqljs: sorted(b) });
  }
  assert.deepEqual(wrong, []);
});

// Where the edition and graphql-js 16 part ways, the edition's answer.
test('where the September 2025 edition differs from graphql-js, the runtime follows the edition', () => {
  const sdl = `
input PetBy @oneOf { id: ID name: String }
type Query { pet(by: PetBy): String need(by: PetBy!): String }
type Subscription { a: String b: String }
`;
  const schemaFile = file(sdl, 'graphqls');
  const schema = buildSchema(sdl);
  const cases = [
    ['mutation { a }', [['The mutation operation is not supported by the schema.', [[1, 1]]]]],
    ['subscription { a @skip(if: false) }',
      [['Anonymous Subscription must not use `@skip` or `@include` directives in the top level selection.', [[1, 18]]]]],
    ['query Q($n: String = "Rex") { pet(by: {name: $n}) }', []],
    ['{ __type(name: "PetBy") { fields(includeDeprecated: null) { name } } }',
      [['Expected value of type "Boolean!", found null.', [[1, 53]]]]],
    ['{ __schema { directives { args { type { name } } } } }', []],
    ['query Q($id: ID) { need(by: {id: $id}) }',
      [['Variable "$id" is of type "ID" but must be non-nullable to be used for OneOf Input Object "PetBy".', [[1, 9], [1, 34]]]]],
  ];
  for (const [query, expected] of cases) {
    assert.deepEqual(ours(schemaFile, query).map((e) => [e.message, e.locations]), expected, query);
  }
  // graphql-js 16 accepts the first, second, fourth and sixth (it checks
  // variables in OneOf fields only where the OneOf type is not wrapped in
  // non-null or a list), and refuses the third (it ignores the default).
  assert.equal(theirs(schema, cases[0][0]).length, 0);
  assert.equal(theirs(schema, cases[2][0]).length, 1);
  assert.equal(theirs(schema, cases[5][0]).length, 0);
  // An operation whose root type the schema lacks: the edition's one error,
  // and beside it exactly what graphql-js reports.
  for (const [query, operations] of [
    ['mutation M($v: Int, $w: Nope) { a x: a x: b @skip ...F @unknown } fragment F on Query { pet(by: {id: 1, name: "x"}) }', 1],
    ['mutation { ... on Mutation { a } ... on Query { pet } } mutation { a @include(if: true) @include(if: false) }', 2],
  ]) {
    const all = ours(schemaFile, query);
    const mine = all.filter((e) => e.message !== 'The mutation operation is not supported by the schema.');
    assert.equal(all.length - mine.length, operations, query);
    assert.deepEqual(sorted(mine), sorted(theirs(schema, query)), query);
  }
});

test('a schema using @oneOf survives the introspection round trip', () => {
  const sdl = `
"How to find a pet: by exactly one of these."
input PetBy @oneOf {
  id: ID
  name: String
  owner: OwnerBy
}

input OwnerBy @oneOf {
  email: String
  phone: String
}

input Plain {
  a: Int = 1
}

type Pet {
  name: String
}

type Query {
  pet(by: PetBy!, plain: Plain): Pet
}
`;
  const r = spawnSync(tool, ['--schema', file(sdl, 'graphqls'), '--introspect'], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stdout);
  const data = JSON.parse(r.stdout).data;
  const byName = Object.fromEntries(data.__schema.types.map((t) => [t.name, t]));
  assert.equal(byName.PetBy.isOneOf, true);
  assert.equal(byName.Plain.isOneOf, false);
  assert.equal(byName.Pet.isOneOf, null);
  assert.ok(data.__schema.directives.some((d) => d.name === 'oneOf' && d.locations.join() === 'INPUT_OBJECT'));
  assert.equal(printSchema(buildClientSchema(data)), printSchema(buildSchema(sdl)));
  // A client that knows the schema only from our introspection checks OneOf
  // values as the runtime does.
  const client = buildClientSchema(data);
  const schemaFile = file(sdl, 'graphqls');
  for (const [query, count] of [['{ pet(by: {owner: {email: "a@b.c"}}) { name } }', 0],
    ['{ pet(by: {id: 1, name: "Rex"}) { name } }', 1], ['query Q($id: ID!) { pet(by: {id: $id}) { name } }', 0]]) {
    const mine = ours(schemaFile, query);
    assert.equal(mine.length, count, query);
    assert.deepEqual(theirs(client, query), mine, query);
  }
});

test('schema coordinates resolve as graphql-js resolves them', () => {
  const sdl = `
type Query { user(id: ID!, "How many." first: Int = 10): User search(by: Find): [User] }
interface Node { id: ID! }
type User implements Node { id: ID! name: String @deprecated(reason: "Use handle.") handle: String }
union Result = User
enum Role { ADMIN VIEWER }
input Find @oneOf { id: ID role: Role }
scalar Date
"Keeps it." directive @private(scope: String!) repeatable on FIELD_DEFINITION
`;
  const schemaFile = file(sdl, 'graphqls');
  const schema = buildSchema(sdl);
  const coordinates = [
    'Query', 'User', 'Date', 'Nope', 'String', '__Type', 'Query.user', 'Query.nope', 'User.name', 'Node.id',
    'Role.ADMIN', 'Role.NOPE', 'Find.role', 'Find.nope', 'Query.user(id:)', 'Query.user(first:)', 'Query.user(nope:)',
    'Nope.user', 'Nope.user(id:)', 'Result.user', 'Date.x', 'Role.ADMIN(x:)', 'Query.nope(x:)', '@private',
    '@private(scope:)', '@private(nope:)', '@nope', '@nope(x:)', '@skip(if:)', '@deprecated(reason:)', '@oneOf',
    '__Type.fields(includeDeprecated:)', 'Query.__typename',
    '', '@', 'Query.', 'Query .user', 'Query.user(id)', 'Query.user(id:', 'Query(id:)', '@private.scope',
    'Query.user.id', 'Query.user(id:)x', '1Query', 'é', 'Query\t',
  ];
  for (const c of coordinates) {
    let expected;
    try {
      const found = resolveSchemaCoordinate(schema, c);
      expected = found ? { kind: found.kind } : null;
    } catch (e) {
      expected = { errors: [normalize(e)] };
    }
    const r = spawnSync(tool, ['--schema', schemaFile, '--coordinate', c], { encoding: 'utf8' });
    const out = JSON.parse(r.stdout);
    const actual = out.errors ? { errors: out.errors.map(normalize) } : out.data && { kind: out.data.kind };
    assert.deepEqual(actual, expected, c);
    assert.equal(r.status, out.data ? 0 : 1, c);
  }
  const described = JSON.parse(spawnSync(tool, ['--schema', schemaFile, '--coordinate', 'Query.user(first:)'],
    { encoding: 'utf8' }).stdout).data;
  assert.deepEqual(described, {
    kind: 'FieldArgument', coordinate: 'Query.user(first:)', type: 'Int', description: 'How many.', defaultValue: '10',
    deprecationReason: null,
  });
});
