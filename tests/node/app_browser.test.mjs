// The hosted login page in a real browser (Debian's Chromium driven by
// Playwright) against the real server: sign up and land on the redirect
// address, a wrong password shows the API's message, the provider buttons
// follow the server's configuration, and screenshots of the login form at
// phone and desktop widths go to test-output/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createHmac } from 'node:crypto';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { boundPort } from '../support/keyvane.mjs';
import { chromium } from 'playwright-core';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const buildDir = process.env.KEYVANE_BUILD_DIR || join(repo, 'build');
const outputDir = join(repo, 'test-output');
const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_FLAGS = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

const servers = [];
let app;        // the application the page sends the user back to
let browser;    // one persistent context on a fresh profile
let userDataDir;

// Starts the real binary in a working directory of its own, with the
// repository's templates and built page.
async function startKeyvane(env = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'keyvane-app-'));
  cpSync(join(repo, 'templates'), join(dir, 'templates'), { recursive: true });
  cpSync(join(repo, 'app', 'build'), join(dir, 'app', 'build'), { recursive: true });
  const portFile = join(dir, 'keyvane.port');
  const proc = spawn(join(buildDir, 'keyvane'), [], {
    cwd: dir,
    env: {
      PATH: process.env.PATH, ADMIN_SECRET: 'test-admin-secret', JWT_SECRET: 'test-jwt-secret',
      DATABASE_TYPE: 'sqlit', DATABASE_URL: join(dir, 'keyvane.db'), PORT: '0', PORT_FILE: portFile,
      ENV: 'production', KEYVANE_URL: 'http://127.0.0.1:0',
      ...env,
    },
    stdio: 'ignore',
  });
  const srv = { proc, dir };
  servers.push(srv);
  srv.url = `http://127.0.0.1:${await boundPort(portFile, proc)}`;
  for (let i = 0; i < 150; i++) {
    try {
      await graphql(srv, '{ __typename }');
      return srv;
    } catch {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  throw new Error('keyvane did not start');
}

async function graphql(srv, query, variables = {}) {
  const res = await fetch(`${srv.url}/graphql`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ query, variables }),
  });
  return res.json();
}

function appURL(srv, redirectURL) {
  const state = Buffer.from(JSON.stringify({ keyvaneURL: srv.url, redirectURL })).toString('base64');
  return `${srv.url}/app?state=${encodeURIComponent(state)}`;
}

// A fresh page that records every address it asks for and every breach of
// its content security policy, signed out (a live session would show the
// signed-in state instead of the forms).
async function openPage(url) {
  await browser.clearCookies();
  const page = await browser.newPage();
  page.requested = [];
  page.on('request', (r) => page.requested.push(r.url()));
  page.violations = [];
  await page.exposeFunction('reportViolation', (v) => page.violations.push(v));
  await page.addInitScript(() => document.addEventListener('securitypolicyviolation',
    (e) => window.reportViolation(`${e.violatedDirective} ${e.blockedURI} ${e.sample}`)));
  await page.goto(url);
  await page.locator('form').waitFor();
  return page;
}

let emailCount = 0;
const newEmail = () => `user${Date.now()}.${++emailCount}@example.com`;

let plain;      // verification off, no providers
let configured; // verification on, Google configured, GitHub not

before(async () => {
  app = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!DOCTYPE html><title>Application</title><h1>Welcome back</h1>');
  });
  await new Promise((r) => app.listen(0, '127.0.0.1', r));
  [plain, configured] = await Promise.all([
    startKeyvane({ DISABLE_EMAIL_VERICATION: 'true', MFA_ENCRYPTION_KEY: 'an-mfa-encryption-key-of-some-length-0123' }),
    startKeyvane({ DISABLE_EMAIL_VERICATION: 'false', GOOGLE_CLIENT_ID: 'google-id', GOOGLE_CLIENT_SECRET: 'google-secret' }),
  ]);
  userDataDir = mkdtempSync(join(tmpdir(), 'keyvane-chromium-'));
  browser = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS,
  });
});

after(async () => {
  await browser?.close();
  if (userDataDir) rmSync(userDataDir, { recursive: true, force: true });
  for (const srv of servers) {
    srv.proc.kill();
    rmSync(srv.dir, { recursive: true, force: true });
  }
  app?.close();
});

const landing = () => `http://127.0.0.1:${app.address().port}/signed-in?from=keyvane`;

test('sign up with verification off and land on the redirect address, signed in', async () => {
  const page = await openPage(appURL(plain, landing()));
  await page.getByRole('button', { name: 'Create an account' }).click();
  await page.getByLabel('First name').fill('Ada');
  await page.getByLabel('Email').fill(newEmail());
  await page.getByLabel('Password', { exact: true }).fill('s3cret-pass');
  await page.getByLabel('Confirm password').fill('s3cret-pass');
  await page.getByRole('button', { name: 'Create account' }).click();
  await page.waitForURL(landing());
  assert.equal(await page.locator('h1').textContent(), 'Welcome back');

  const cookies = await browser.cookies(plain.url);
  assert.ok(cookies.some((c) => c.name === 'keyvane' && c.httpOnly), 'the session cookie is set');
  // Nothing but the server and the application was asked for.
  const foreign = page.requested.filter((u) => !u.startsWith(plain.url) && !u.startsWith(landing()) && !u.startsWith('data:'));
  assert.deepEqual(foreign, []);
  assert.deepEqual(page.violations, []);
  await page.close();
});

test('with the keyboard alone: a wrong password shows "invalid password", the right one lands', async () => {
  const email = newEmail();
  const signup = await graphql(plain, 'mutation($p: SignUpInput!) { signup(params: $p) { message } }',
    { p: { email, password: 'right-pass', confirmPassword: 'right-pass' } });
  assert.equal(signup.errors, undefined, JSON.stringify(signup.errors));

  const page = await openPage(appURL(plain, landing()));
  // The address field has the focus; Tab leads to the password, Enter submits.
  await page.keyboard.type(email);
  await page.keyboard.press('Tab');
  await page.keyboard.type('wrong-pass');
  await page.keyboard.press('Enter');
  const alert = page.getByRole('alert');
  await alert.waitFor();
  assert.equal(await alert.textContent(), 'invalid password');
  assert.equal(page.url().startsWith(`${plain.url}/app?`), true);

  await page.getByLabel('Password', { exact: true }).fill('right-pass');
  await page.keyboard.press('Enter');
  await page.waitForURL(landing());
  await page.close();
});

test('provider buttons appear only for the configured providers', async () => {
  const none = await openPage(appURL(plain, landing()));
  assert.equal(await none.locator('a.provider').count(), 0);
  await none.close();

  const page = await openPage(appURL(configured, landing()));
  const buttons = page.locator('a.provider');
  assert.equal(await buttons.count(), 1);
  assert.equal(await buttons.textContent(), 'Continue with Google');
  const href = new URL(await buttons.getAttribute('href'));
  assert.equal(href.origin + href.pathname, `${configured.url}/oauth_login/google`);
  assert.equal(href.searchParams.get('redirectURL'), landing());
  await page.close();
});

test('sign-up with verification on says that a mail was sent', async () => {
  const page = await openPage(appURL(configured, landing()));
  await page.getByRole('button', { name: 'Create an account' }).click();
  await page.getByLabel('Email').fill(newEmail());
  await page.getByLabel('Password', { exact: true }).fill('s3cret-pass');
  await page.getByLabel('Confirm password').fill('s3cret-pass');
  await page.getByRole('button', { name: 'Create account' }).click();
  const notice = page.getByRole('status');
  await notice.waitFor();
  assert.equal(await notice.textContent(), 'Verification email has been sent. Please check your inbox');
  assert.equal(page.url().startsWith(`${configured.url}/app?`), true);
  await page.close();
});

test('a return address that is not a web address is never followed', async () => {
  const page = await browser.newPage();
  // The server refuses it before any page is rendered, also with every origin allowed.
  const response = await page.goto(appURL(plain, 'javascript:alert(document.cookie)'));
  assert.equal(response.status(), 400);
  assert.equal(await page.locator('code').textContent(), 'invalid redirect url');
  assert.equal(await page.locator('form').count(), 0);
  await page.close();
});

test('screenshots of the login form at phone and desktop widths', async () => {
  mkdirSync(outputDir, { recursive: true });
  await browser.clearCookies();
  for (const [name, width, height] of [['phone', 390, 844], ['desktop', 1280, 800]]) {
    const page = await browser.newPage();
    await page.setViewportSize({ width, height });
    await page.goto(appURL(configured, landing()));
    await page.locator('form').waitFor();
    const file = join(outputDir, `app-login-${name}.png`);
    await page.screenshot({ path: file, fullPage: true });
    assert.ok(existsSync(file));
    // Nothing sticks out sideways at either width.
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `${name}: ${overflow}px wider than the window`);
    await page.close();
  }
});

// RFC 6238 with SHA-1 and 6 digits, as authenticator apps compute it, for the time step `step`.
function totp(secret, step) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const c of secret.replace(/=+$/, '')) bits += alphabet.indexOf(c).toString(2).padStart(5, '0');
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(step));
  const mac = createHmac('sha1', key).update(counter).digest();
  const offset = mac[mac.length - 1] & 15;
  return String((mac.readUInt32BE(offset) & 0x7fffffff) % 1000000).padStart(6, '0');
}

async function authed(srv, token, query, variables = {}) {
  const res = await fetch(`${srv.url}/graphql`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: `Bearer ${token}` },
    body: JSON.stringify({ query, variables }),
  });
  return res.json();
}

test('an account with an authenticator app is asked for its code, or a recovery code, after the password', async () => {
  const email = newEmail();
  const signup = await graphql(plain, 'mutation ($p: SignUpInput!) { signup(params: $p) { accessToken } }',
    { p: { email, password: 's3cret-pass', confirmPassword: 's3cret-pass' } });
  const token = signup.data.signup.accessToken;
  const enrolled = await authed(plain, token, 'mutation { enrollTotp(params: {password: "s3cret-pass"}) { secret } }');
  const secret = enrolled.data.enrollTotp.secret;
  const step = Math.floor(Date.now() / 30000);
  const confirmed = await authed(plain, token, 'mutation ($c: String!) { confirmTotp(params: {code: $c}) { recoveryCodes } }',
    { c: totp(secret, step) });
  const [recovery] = confirmed.data.confirmTotp.recoveryCodes;

  const logIn = async () => {
    const page = await openPage(appURL(plain, landing()));
    await page.getByLabel('Email').fill(email);
    await page.getByLabel('Password', { exact: true }).fill('s3cret-pass');
    await page.getByRole('button', { name: 'Log in' }).click();
    await page.getByLabel('Code from your authenticator app').waitFor();
    assert.deepEqual(await browser.cookies(plain.url), [], 'no session before the second step');
    return page;
  };
  // The app's code (of the next step: the one of the confirmation is spent).
  let page = await logIn();
  await page.getByLabel('Code from your authenticator app').fill('000000');
  await page.getByRole('button', { name: 'Verify' }).click();
  await page.getByText('invalid code').waitFor();
  await page.getByLabel('Code from your authenticator app').fill(totp(secret, step + 1));
  await page.getByRole('button', { name: 'Verify' }).click();
  await page.waitForURL(landing());
  assert.ok((await browser.cookies(plain.url)).some((c) => c.name === 'keyvane'), 'signed in');
  await page.close();
  // A recovery code instead.
  page = await logIn();
  await page.getByRole('button', { name: 'Use a recovery code' }).click();
  await page.getByLabel('Recovery code').fill(recovery);
  await page.getByRole('button', { name: 'Verify' }).click();
  await page.waitForURL(landing());
  assert.deepEqual(page.violations, []);
  await page.close();
});
