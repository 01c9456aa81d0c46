// The OpenID provider with a certified relying-party library (openid-client)
// and a real browser (Debian's Chromium driven by Playwright): the code flow
// with PKCE through the hosted login page, then refresh, userinfo, revocation
// and RP-initiated logout, all against the real binary.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { cpSync, mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Issuer, generators } from 'openid-client';
import { chromium } from 'playwright-core';
import { boundPort } from '../support/keyvane.mjs';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const buildDir = process.env.KEYVANE_BUILD_DIR || join(repo, 'build');
const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_FLAGS = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const ADMIN = { 'x-keyvane-admin-secret': 'test-admin-secret' };

let srv;
let rp;         // the relying party's callback and post-logout pages
let browser;
let userDataDir;

async function graphql(query, variables = {}, headers = {}) {
  const res = await fetch(`${srv.url}/graphql`, {
    method: 'POST', headers: { 'content-type': 'application/json', ...headers },
    body: JSON.stringify({ query, variables }),
  });
  return res.json();
}

before(async () => {
  const dir = mkdtempSync(join(tmpdir(), 'keyvane-oidc-'));
  cpSync(join(repo, 'templates'), join(dir, 'templates'), { recursive: true });
  cpSync(join(repo, 'app', 'build'), join(dir, 'app', 'build'), { recursive: true });
  const portFile = join(dir, 'keyvane.port');
  const proc = spawn(join(buildDir, 'keyvane'), [], {
    cwd: dir,
    env: {
      PATH: process.env.PATH, ADMIN_SECRET: 'test-admin-secret', JWT_SECRET: 'test-jwt-secret',
      DATABASE_TYPE: 'sqlit', DATABASE_URL: join(dir, 'keyvane.db'), PORT: '0', PORT_FILE: portFile,
      ENV: 'production', KEYVANE_URL: 'http://127.0.0.1:0', DISABLE_EMAIL_VERICATION: 'true',
    },
    stdio: 'ignore',
  });
  srv = { proc, dir, url: `http://127.0.0.1:${await boundPort(portFile, proc)}` };
  rp = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!DOCTYPE html><title>Application</title><h1>Application</h1>');
  });
  await new Promise((r) => rp.listen(0, '127.0.0.1', r));
  userDataDir = mkdtempSync(join(tmpdir(), 'keyvane-chromium-'));
  browser = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS,
  });
});

after(async () => {
  await browser?.close();
  if (userDataDir) rmSync(userDataDir, { recursive: true, force: true });
  if (srv) {
    srv.proc.kill();
    rmSync(srv.dir, { recursive: true, force: true });
  }
  rp?.close();
});

test('openid-client: code flow with PKCE through the hosted page, refresh, userinfo, revoke, logout', async () => {
  const rpURL = `http://127.0.0.1:${rp.address().port}`;
  const redirectURI = `${rpURL}/callback`;
  const made = await graphql(`mutation ($p: CreateOAuthClientInput!) {
    createOAuthClient(params: $p) { clientID clientSecret } }`,
  { p: { name: 'Node app', redirectURIs: [redirectURI], postLogoutRedirectURIs: [`${rpURL}/bye`] } }, ADMIN);
  assert.equal(made.errors, undefined, JSON.stringify(made.errors));
  const { clientID, clientSecret } = made.data.createOAuthClient;

  // The README's set-up.
  const issuer = await Issuer.discover(srv.url);
  const client = new issuer.Client({
    client_id: clientID, client_secret: clientSecret, redirect_uris: [redirectURI], response_types: ['code'],
  });
  const codeVerifier = generators.codeVerifier();
  const state = generators.state();
  const nonce = generators.nonce();
  const authorizationURL = client.authorizationUrl({
    scope: 'openid email profile offline_access', code_challenge: generators.codeChallenge(codeVerifier),
    code_challenge_method: 'S256', state, nonce,
  });

  const email = `oidc${Date.now()}@example.com`;
  const page = await browser.newPage();
  await page.goto(authorizationURL);
  // Not signed in: the hosted page asks first.
  assert.ok(page.url().startsWith(`${srv.url}/app?`), page.url());
  await page.getByRole('button', { name: 'Create an account' }).click();
  await page.getByLabel('First name').fill('Ada');
  await page.getByLabel('Email').fill(email);
  await page.getByLabel('Password', { exact: true }).fill('s3cret-pass');
  await page.getByLabel('Confirm password').fill('s3cret-pass');
  await page.getByRole('button', { name: 'Create account' }).click();
  await page.waitForURL((url) => url.href.startsWith(redirectURI));
  const params = client.callbackParams(page.url());
  assert.equal(params.iss, srv.url);

  const tokens = await client.callback(redirectURI, params, { code_verifier: codeVerifier, state, nonce });
  const claims = tokens.claims();
  assert.equal(claims.email, email);
  assert.equal(claims.given_name, 'Ada');
  assert.deepEqual(claims.amr, ['pwd']);
  assert.ok(tokens.refresh_token);

  const info = await client.userinfo(tokens);
  assert.equal(info.sub, claims.sub);
  assert.equal(info.email, email);

  // Signed in now: a second authorization goes straight back with a code.
  const second = client.authorizationUrl({
    scope: 'openid', code_challenge: generators.codeChallenge(codeVerifier), code_challenge_method: 'S256',
    state, nonce,
  });
  await page.goto(second);
  assert.ok(page.url().startsWith(redirectURI), page.url());
  assert.ok(client.callbackParams(page.url()).code);

  const refreshed = await client.refresh(tokens.refresh_token);
  assert.notEqual(refreshed.refresh_token, tokens.refresh_token);
  assert.equal(refreshed.claims().sub, claims.sub);
  await assert.rejects(client.refresh(tokens.refresh_token), /invalid_grant/);
  // The replay ended the grant and the browser's session.
  await assert.rejects(client.refresh(refreshed.refresh_token), /invalid_grant/);

  // A new grant, revoked by the client.
  await page.goto(client.authorizationUrl({
    scope: 'openid offline_access', code_challenge: generators.codeChallenge(codeVerifier),
    code_challenge_method: 'S256', state, nonce,
  }));
  if (page.url().startsWith(`${srv.url}/app?`)) {
    await page.getByLabel('Email').fill(email);
    await page.getByLabel('Password', { exact: true }).fill('s3cret-pass');
    await page.keyboard.press('Enter');
    await page.waitForURL((url) => url.href.startsWith(redirectURI));
  }
  const again = await client.callback(redirectURI, client.callbackParams(page.url()),
    { code_verifier: codeVerifier, state, nonce });
  await client.revoke(again.access_token);
  await assert.rejects(client.userinfo(again.access_token), /invalid_token/);
  const live = await client.introspect(again.refresh_token);
  assert.equal(live.active, true);

  // RP-initiated logout ends the Keyvane session and comes back to the application.
  await page.goto(client.endSessionUrl({ id_token_hint: again.id_token, post_logout_redirect_uri: `${rpURL}/bye`,
    state: 'bye-state' }));
  assert.equal(page.url(), `${rpURL}/bye?state=bye-state`);
  assert.equal((await client.introspect(again.refresh_token)).active, false);
  await page.goto(client.authorizationUrl({ scope: 'openid', prompt: 'none', state, nonce,
    code_challenge: generators.codeChallenge(codeVerifier), code_challenge_method: 'S256' }));
  assert.equal(client.callbackParams(page.url()).error, 'login_required');
  await page.close();
});
