// The mailed verification link in a real browser (Debian's Chromium driven by
// Playwright) against the real server and a real SMTP server: sign up over
// HTTP as curl would, take the link from the mail, open it, and land on the
// server's page signed in (the session cookie is kept and opens the profile).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { cpSync, existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { boundPort } from '../support/keyvane.mjs';
import { chromium } from 'playwright-core';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const buildDir = process.env.KEYVANE_BUILD_DIR || join(repo, 'build');
const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_FLAGS = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const SENDER = 'keyvane@example.com';
const SENDER_PASSWORD = 'sender-password';

let dir;
let sink;     // { proc, port, file }
let keyvane;  // { proc, url }
let browser;

async function startSink() {
  const file = join(dir, 'mails.jsonl');
  const args = [join(repo, 'tests', 'support', 'smtp_sink.py'), '--port', '0',
    '--auth', `${SENDER}:${SENDER_PASSWORD}`, '--auth-over-plain', '--jsonl', file];
  const proc = spawn('/usr/bin/python3', args, { stdio: ['ignore', 'pipe', 'ignore'] });
  const first = await new Promise((resolve) => createInterface({ input: proc.stdout }).once('line', resolve));
  assert.match(first, /^READY \d+$/);
  return { proc, port: Number(first.split(' ')[1]), file };
}

async function graphql(query, variables = {}) {
  const res = await fetch(`${keyvane.url}/graphql`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ query, variables }),
  });
  return res.json();
}

async function startKeyvane() {
  cpSync(join(repo, 'templates'), join(dir, 'templates'), { recursive: true });
  const portFile = join(dir, 'keyvane.port');
  // As the walkthrough has it: the server's own address on localhost, over plain HTTP
  // (port 0: the one it binds).
  const proc = spawn(join(buildDir, 'keyvane'), [], {
    cwd: dir,
    env: {
      PATH: process.env.PATH, ADMIN_SECRET: 'test-admin-secret', JWT_SECRET: 'test-jwt-secret',
      DATABASE_TYPE: 'sqlit', DATABASE_URL: join(dir, 'keyvane.db'), PORT: '0', PORT_FILE: portFile,
      KEYVANE_URL: 'http://localhost:0',
      SMTP_HOST: '127.0.0.1', SMTP_PORT: String(sink.port), SENDER_EMAIL: SENDER, SENDER_PASSWORD,
    },
    stdio: 'ignore',
  });
  keyvane = { proc };
  keyvane.url = `http://localhost:${await boundPort(portFile, proc)}`;
  for (let i = 0; i < 150; i++) {
    try {
      await graphql('{ __typename }');
      return;
    } catch {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  throw new Error('keyvane did not start');
}

// The link of the first mail to `address`, once it has arrived.
async function mailedLink(address) {
  for (let i = 0; i < 200; i++) {
    if (existsSync(sink.file)) {
      const mail = readFileSync(sink.file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
        .find((r) => r.type === 'message' && r.rcpt_tos.includes(address));
      if (mail) return mail.body.match(/<a href="([^"]+)">/)[1];
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`no mail to ${address}`);
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'keyvane-verify-'));
  sink = await startSink();
  await startKeyvane();
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
});

after(async () => {
  await browser?.close();
  keyvane?.proc.kill();
  sink?.proc.kill();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('the mailed link opened in a browser lands on the server signed in', async () => {
  const signup = await graphql('mutation($p: SignUpInput!) { signup(params: $p) { message } }',
    { p: { email: 'Ada@Example.com', password: 's3cret-pass', confirmPassword: 's3cret-pass' } });
  assert.equal(signup.errors, undefined, JSON.stringify(signup.errors));
  const link = await mailedLink('ada@example.com');
  assert.ok(link.startsWith(`${keyvane.url}/verify_email?token=`), link);

  const context = await browser.newContext();
  const page = await context.newPage();
  // The explorer at "/" loads its scripts from a CDN; this test stays offline.
  await page.route((url) => !url.href.startsWith(keyvane.url), (route) => route.abort());
  await page.goto(link, { waitUntil: 'commit' });
  await page.waitForURL(`${keyvane.url}/`);

  const cookies = await context.cookies(keyvane.url);
  assert.ok(cookies.some((c) => c.name === 'keyvane' && c.httpOnly), JSON.stringify(cookies));
  // The page's own requests carry the cookie: the profile answers for the new, verified account.
  const profile = await page.evaluate(async () => {
    const res = await fetch('/graphql', {
      method: 'POST', credentials: 'include', headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ query: '{ profile { email emailVerifiedAt } }' }),
    });
    return res.json();
  });
  assert.equal(profile.errors, undefined, JSON.stringify(profile.errors));
  assert.equal(profile.data.profile.email, 'ada@example.com');
  assert.ok(profile.data.profile.emailVerifiedAt > 0);

  // The same link a second time: the request is gone.
  const again = await page.goto(link);
  assert.equal(again.status(), 400);
  assert.deepEqual(await again.json(), { message: 'invalid token' });
  await context.close();
});

test('the explorer without the content network says so and shows a curl example', async () => {
  // Refused at once (no route to the network) and never answered (a firewall that drops).
  for (const cut of [(route) => route.abort(), () => {}]) {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.route((url) => !url.href.startsWith(keyvane.url), cut);
    await page.goto(`${keyvane.url}/`, { waitUntil: 'commit' });
    await page.locator('#explorer-offline').waitFor({ state: 'visible', timeout: 20000 });
    const text = await page.locator('#explorer-offline').textContent();
    assert.match(text, /could not load its files from the content network/);
    assert.ok(text.includes(`${keyvane.url}/graphql`), text);
    const example = await page.locator('#graphiql pre').textContent();
    assert.ok(example.startsWith(`curl -s ${keyvane.url}/graphql -H 'Content-Type: application/json'`), example);
    await context.close();
  }
});
