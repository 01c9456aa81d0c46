// The hosted page for a user who has an account, in a real browser (Debian's
// Chromium driven by Playwright) against the real server and a real SMTP
// server: the mailed reset link opens the page's new-password form and the
// new password logs in there; a browser that is signed in sees who it is and
// can sign out; a link that cannot be used answers a page, not JSON.
// Screenshots of the reset page, the signed-in state and a refused link at
// phone and desktop widths go to test-output/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { boundPort } from '../support/keyvane.mjs';
import { chromium } from 'playwright-core';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const buildDir = process.env.KEYVANE_BUILD_DIR || join(repo, 'build');
const outputDir = join(repo, 'test-output');
const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_FLAGS = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const SENDER = 'keyvane@example.com';
const SENDER_PASSWORD = 'sender-password';

let dir;
let sink;     // { proc, port, file }
let keyvane;  // { proc, url }
let app;      // the application the page sends the user back to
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

// The server with mail configured, FORGOT_PASSWORD_URI unset, and sign-up
// signing in at once (so that the page can show a session).
async function startKeyvane() {
  cpSync(join(repo, 'templates'), join(dir, 'templates'), { recursive: true });
  cpSync(join(repo, 'app', 'build'), join(dir, 'app', 'build'), { recursive: true });
  const portFile = join(dir, 'keyvane.port');
  const proc = spawn(join(buildDir, 'keyvane'), [], {
    cwd: dir,
    env: {
      PATH: process.env.PATH, ADMIN_SECRET: 'test-admin-secret', JWT_SECRET: 'test-jwt-secret',
      DATABASE_TYPE: 'sqlit', DATABASE_URL: join(dir, 'keyvane.db'), PORT: '0', PORT_FILE: portFile,
      KEYVANE_URL: 'http://127.0.0.1:0',
      ENV: 'production', DISABLE_EMAIL_VERICATION: 'true',
      SMTP_HOST: '127.0.0.1', SMTP_PORT: String(sink.port), SENDER_EMAIL: SENDER, SENDER_PASSWORD,
    },
    stdio: 'ignore',
  });
  keyvane = { proc };
  keyvane.url = `http://127.0.0.1:${await boundPort(portFile, proc)}`;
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

// The reset link of the latest mail to `address`, once there are `count` of them.
async function mailedResetLink(address, count = 1) {
  for (let i = 0; i < 200; i++) {
    if (existsSync(sink.file)) {
      const mails = readFileSync(sink.file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
        .filter((r) => r.type === 'message' && r.rcpt_tos.includes(address));
      if (mails.length >= count) {
        const mail = mails[mails.length - 1];
        // From the decoded body, or from the raw message with quoted-printable undone.
        const raw = mail.data.replace(/=\r?\n/g, '').replace(/=3D/gi, '=');
        const found = /https?:\/\/[^\s"'<>]*\?token=[\w.-]+/.exec(mail.body) || /https?:\/\/[^\s"'<>]*\?token=[\w.-]+/.exec(raw);
        assert.ok(found, mail.data);
        return found[0];
      }
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`no mail to ${address}`);
}

function appURL(redirectURL) {
  const state = Buffer.from(JSON.stringify({ keyvaneURL: keyvane.url, redirectURL })).toString('base64');
  return `${keyvane.url}/app?state=${encodeURIComponent(state)}`;
}

const landing = () => `http://127.0.0.1:${app.address().port}/signed-in`;

// A fresh page that records every address it asks for.
async function openPage(context, url) {
  const page = await context.newPage();
  page.requested = [];
  page.on('request', (r) => page.requested.push(r.url()));
  await page.goto(url);
  return page;
}

const foreignRequests = (page) =>
  page.requested.filter((u) => !u.startsWith(keyvane.url) && !u.startsWith(landing()) && !u.startsWith('data:'));

async function signUp(email, password, firstName) {
  const r = await graphql('mutation($p: SignUpInput!) { signup(params: $p) { message } }',
    { p: { email, password, confirmPassword: password, firstName } });
  assert.equal(r.errors, undefined, JSON.stringify(r.errors));
}

async function logIn(context, email, password) {
  const page = await openPage(context, appURL(landing()));
  await page.getByLabel('Email').fill(email);
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.waitForURL(landing());
  await page.close();
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'keyvane-account-'));
  app = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!DOCTYPE html><title>Application</title><h1>Welcome back</h1>');
  });
  await new Promise((r) => app.listen(0, '127.0.0.1', r));
  sink = await startSink();
  await startKeyvane();
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
});

after(async () => {
  await browser?.close();
  keyvane?.proc.kill();
  sink?.proc.kill();
  app?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('the mailed reset link opens the reset page, and the new password logs in', async () => {
  await signUp('grace@example.com', 'old-password', 'Grace');
  const context = await browser.newContext();
  // Asked for on the hosted page, as a user who forgot it would.
  const ask = await openPage(context, appURL(landing()));
  await ask.getByRole('button', { name: 'Forgot password?' }).click();
  await ask.getByLabel('Email').fill('grace@example.com');
  await ask.getByRole('button', { name: 'Send reset link' }).click();
  await ask.getByRole('status').waitFor();
  await ask.close();

  const link = await mailedResetLink('grace@example.com');
  const token = new URL(link).searchParams.get('token');
  assert.equal(link, `${keyvane.url}/app/reset?token=${token}`);

  const page = await openPage(context, link);
  await page.getByRole('heading', { name: 'Set a new password' }).waitFor();
  assert.equal(await page.title(), 'Set a new password');
  // The server's own error is shown, and the form stays for another try.
  await page.getByLabel('New password', { exact: true }).fill('new-password');
  await page.getByLabel('Confirm new password').fill('new-passworD');
  await page.getByRole('button', { name: 'Set new password' }).click();
  assert.equal(await page.getByRole('alert').textContent(), "passwords don't match");
  await page.getByLabel('Confirm new password').fill('new-password');
  await page.keyboard.press('Enter');
  await page.getByRole('heading', { name: 'Password changed' }).waitFor();
  assert.equal(await page.getByRole('status').textContent(), 'Password updated successfully.');
  assert.deepEqual(foreignRequests(page), []);
  await page.close();

  // The link works once.
  const again = await openPage(context, link);
  await again.getByLabel('New password', { exact: true }).fill('third-password');
  await again.getByLabel('Confirm new password').fill('third-password');
  await again.getByRole('button', { name: 'Set new password' }).click();
  assert.equal(await again.getByRole('alert').textContent(), 'invalid token');
  await again.close();

  await logIn(context, 'grace@example.com', 'new-password');
  const old = await graphql('mutation($p: LoginInput!) { login(params: $p) { message } }',
    { p: { email: 'grace@example.com', password: 'old-password' } });
  assert.equal(old.errors?.[0]?.message, 'invalid password');
  await context.close();
});

test('a signed-in browser sees who it is, goes on, or signs out', async () => {
  await signUp('ada@example.com', 's3cret-pass', 'Ada');
  const context = await browser.newContext();
  await logIn(context, 'ada@example.com', 's3cret-pass');

  const page = await openPage(context, appURL(landing()));
  await page.getByRole('heading', { name: 'You are signed in' }).waitFor();
  assert.equal(await page.locator('.account-name').textContent(), 'Ada');
  assert.equal(await page.locator('.account-email').textContent(), 'ada@example.com');
  assert.equal(await page.locator('form').count(), 0, 'no login form for a signed-in user');
  const go = page.getByRole('link', { name: `Continue to ${new URL(landing()).host}` });
  assert.equal(await go.getAttribute('href'), landing());

  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.getByRole('button', { name: 'Log in' }).waitFor();
  assert.equal(await page.getByRole('status').textContent(), 'Logged out successfully');
  const cookies = await context.cookies(keyvane.url);
  assert.ok(!cookies.some((c) => c.name === 'keyvane'), JSON.stringify(cookies));
  assert.deepEqual(foreignRequests(page), []);

  // Signed out for the server too: the page offers the login form again.
  await page.reload();
  await page.getByRole('button', { name: 'Log in' }).waitFor();
  assert.equal(await page.getByRole('heading', { name: 'You are signed in' }).count(), 0);
  await context.close();
});

test('a link that cannot be used answers a page that says so', async () => {
  const context = await browser.newContext();
  const cases = [
    [`${keyvane.url}/app`, 'This sign-in link cannot be used', 'invalid state'],
    [`${keyvane.url}/app?state=%21%21`, 'This sign-in link cannot be used', '[unable to decode state] invalid state'],
    [appURL('javascript:alert(document.cookie)'), 'This sign-in link cannot be used', 'invalid redirect url'],
    [`${keyvane.url}/app/reset`, 'This reset link cannot be used', 'invalid token'],
  ];
  for (const [url, heading, code] of cases) {
    const page = await context.newPage();
    const response = await page.goto(url);
    assert.equal(response.status(), 400, url);
    assert.equal(response.headers()['content-type'], 'text/html; charset=utf-8', url);
    assert.equal(await page.locator('h1').textContent(), heading, url);
    assert.equal(await page.title(), heading, url);
    assert.equal(await page.locator('code').textContent(), code, url);
    assert.equal(await page.locator('form').count(), 0, url);
    // The page has the app's look: its stylesheet is applied.
    const radius = await page.evaluate(() => getComputedStyle(document.querySelector('.card')).borderRadius);
    assert.equal(radius, '14px', url);
    await page.close();
  }
  await context.close();
});

test('screenshots of the reset page, the signed-in state and a refused link at phone and desktop widths', async () => {
  await signUp('lin@example.com', 'lin-password', 'Lin');
  assert.equal((await graphql('mutation($p: ForgotPasswordInput!) { forgotPassword(params: $p) { message } }',
    { p: { email: 'lin@example.com' } })).errors, undefined);
  const link = await mailedResetLink('lin@example.com');
  mkdirSync(outputDir, { recursive: true });
  const context = await browser.newContext();
  await logIn(context, 'lin@example.com', 'lin-password');
  const views = [
    ['reset', link, 'Set a new password'],
    ['signed-in', appURL(landing()), 'You are signed in'],
    ['refused', `${keyvane.url}/app`, 'This sign-in link cannot be used'],
  ];
  for (const [view, url, heading] of views) {
    for (const [name, width, height] of [['phone', 390, 844], ['desktop', 1280, 800]]) {
      const page = await context.newPage();
      await page.setViewportSize({ width, height });
      await page.goto(url);
      await page.getByRole('heading', { name: heading }).waitFor();
      const file = join(outputDir, `app-${view}-${name}.png`);
      await page.screenshot({ path: file, fullPage: true });
      // Nothing sticks out sideways at either width.
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${view} ${name}: ${overflow}px wider than the window`);
      await page.close();
    }
  }
  await context.close();
});
