// The GraphQL explorer at "/" in a real browser (Debian's Chromium driven by
// Playwright) under the page's Content-Security-Policy: the content network's
// files are served from the npm packages they are published from (the same
// bytes, so the page's integrity hashes hold), and the explorer must start,
// send a query to /graphql and show the answer without a single policy
// violation.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { cpSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const buildDir = process.env.KEYVANE_BUILD_DIR || join(repo, 'build');
const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_FLAGS = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
// cdn.jsdelivr.net/npm/<package>@<version>/<file> is the file of that npm package.
const PACKAGES = { 'react@18.3.1': 'react', 'react-dom@18.3.1': 'react-dom', 'graphiql@3.8.3': 'graphiql' };

let dir;
let keyvane;  // { proc, url }
let browser;

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'keyvane-explorer-'));
  cpSync(join(repo, 'templates'), join(dir, 'templates'), { recursive: true });
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  const proc = spawn(join(buildDir, 'keyvane'), [], {
    cwd: dir,
    env: {
      PATH: process.env.PATH, ADMIN_SECRET: 'test-admin-secret', JWT_SECRET: 'test-jwt-secret',
      DATABASE_TYPE: 'sqlit', DATABASE_URL: join(dir, 'keyvane.db'), PORT: String(port), KEYVANE_URL: url,
      ALLOWED_ORIGINS: 'https://app.example.com',
    },
    stdio: 'ignore',
  });
  keyvane = { proc, url };
  for (let i = 0; i < 150; i++) {
    try {
      await fetch(`${url}/healthz`);
      break;
    } catch {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
});

after(async () => {
  await browser?.close();
  keyvane?.proc.kill();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('the explorer runs under its content security policy', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const violations = [];
  await page.exposeFunction('reportViolation', (v) => violations.push(v));
  await page.addInitScript(() => document.addEventListener('securitypolicyviolation',
    (e) => window.reportViolation(`${e.violatedDirective} ${e.blockedURI} ${e.sample}`)));
  await page.route((url) => !url.href.startsWith(keyvane.url), (route) => {
    const url = new URL(route.request().url());
    const [, name, ...rest] = url.pathname.split('/').slice(1);
    if (url.hostname !== 'cdn.jsdelivr.net' || !PACKAGES[name]) return route.abort();
    const body = readFileSync(join(repo, 'node_modules', PACKAGES[name], ...rest));
    const type = url.pathname.endsWith('.css') ? 'text/css' : 'application/javascript';
    return route.fulfill({ status: 200, body, headers: { 'content-type': type, 'access-control-allow-origin': '*' } });
  });

  const res = await page.goto(`${keyvane.url}/`);
  assert.match(res.headers()['content-security-policy'], /frame-ancestors 'none'/);
  await page.locator('.graphiql-container').waitFor({ timeout: 20000 });
  // The style sheet applies (GraphiQL's own font), and a query goes out and its answer shows.
  const font = await page.evaluate(() => getComputedStyle(document.querySelector('.graphiql-container')).fontFamily);
  assert.match(font, /Roboto/);
  const answer = page.waitForResponse((r) => r.url() === `${keyvane.url}/graphql` && r.request().method() === 'POST');
  await page.locator('.graphiql-execute-button').click();
  assert.equal((await answer).status() < 500, true);
  await page.locator('.result-window').getByText('"errors"').or(page.locator('.result-window').getByText('"data"'))
    .first().waitFor({ timeout: 10000 });
  assert.equal(await page.locator('#explorer-offline').count(), 0);
  assert.deepEqual(violations, []);
  await context.close();
});
