// Builds the hosted page's browser application: app/src/main.js and the
// modules it imports become app/build/bundle.js, one plain script, and
// app/src/app.css is copied to app/build/app.css. Needs Node only.
//
//   node app/bundle.mjs
//
// The sources are ES modules written to a simple rule that lets them be
// joined without a bundler: imports are one line each,
//   import { a, b } from "./name.js";
// from modules of this folder, and exports are "export" before a top-level
// function, class or const. Each module is placed once, after the modules it
// imports, inside one function scope; the build stops on anything else, and
// on two modules declaring the same top-level name.
import { readFileSync, writeFileSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const appDir = dirname(fileURLToPath(import.meta.url));
const srcDir = join(appDir, "src");
const outDir = join(appDir, "build");

const IMPORT = /^import\s*\{[^}]*\}\s*from\s*"\.\/([a-z0-9_-]+\.js)";\s*$/;
const DECLARATION = /^(?:export\s+)?(?:async\s+)?(?:function\*?|class|const|let|var)\s+([A-Za-z_$][\w$]*)/;

function fail(message) {
  console.error(`bundle: ${message}`);
  process.exit(1);
}

const order = [];
const seen = new Set();
const owner = new Map();  // top-level name -> module

function visit(name, chain) {
  if (seen.has(name)) return;
  if (chain.includes(name)) fail(`import cycle: ${[...chain, name].join(" -> ")}`);
  const text = readFileSync(join(srcDir, name), "utf8");
  const body = [];
  for (const [i, line] of text.split("\n").entries()) {
    if (/^import\b/.test(line)) {
      const m = IMPORT.exec(line);
      if (!m) fail(`${name}:${i + 1}: write imports as: import { a, b } from "./module.js";`);
      visit(m[1], [...chain, name]);
      body.push("");
      continue;
    }
    if (/^export\s+(default|\{|\*)/.test(line)) fail(`${name}:${i + 1}: only "export function/class/const" is supported`);
    const declared = DECLARATION.exec(line);
    if (declared) {
      const other = owner.get(declared[1]);
      if (other && other !== name) fail(`${name}:${i + 1}: "${declared[1]}" is also declared in ${other}`);
      owner.set(declared[1], name);
    }
    body.push(line.replace(/^export\s+/, ""));
  }
  seen.add(name);
  order.push({ name, body: body.join("\n").trimEnd() });
}

visit("main.js", []);

const bundle = [
  "// Built by app/bundle.mjs from app/src/; edit the sources and run `node app/bundle.mjs`.",
  "(() => {",
  '"use strict";',
  ...order.map(({ name, body }) => `\n// --- ${name}\n${body}`),
  "})();",
  "",
].join("\n");

try {
  new vm.Script(bundle, { filename: "bundle.js" });
} catch (err) {
  fail(`the joined script does not compile: ${err.message}`);
}

mkdirSync(outDir, { recursive: true });
writeFileSync(join(outDir, "bundle.js"), bundle);
writeFileSync(join(outDir, "app.css"), readFileSync(join(srcDir, "app.css")));
console.log(`bundle: wrote app/build/bundle.js (${order.map((m) => m.name).join(", ")}) and app/build/app.css`);
