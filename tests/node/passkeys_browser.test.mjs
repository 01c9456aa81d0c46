// Passkeys in a real browser: Debian's Chromium with its virtual authenticator
// (CTAP2, built in, resident keys and user verification, through the DevTools
// protocol) registers a passkey on a page of the server's own origin and signs
// in with it twice without a password, the browser's own WebAuthn API making
// every credential from the server's options. Then @simplewebauthn/server, a
// relying-party library written apart from ours, checks that our options have
// the members it writes itself and verifies the browser's answers against the
// credential our server stored.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { cpSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import {
  generateAuthenticationOptions, generateRegistrationOptions, verifyAuthenticationResponse,
  verifyRegistrationResponse,
} from '@simplewebauthn/server';
import { boundPort } from '../support/keyvane.mjs';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const buildDir = process.env.KEYVANE_BUILD_DIR || join(repo, 'build');
const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_FLAGS = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

let dir;
let keyvane;  // { proc, url }
let browser;

// "localhost", not 127.0.0.1: browsers take no IP address for a relying party ID.
async function startKeyvane() {
  cpSync(join(repo, 'templates'), join(dir, 'templates'), { recursive: true });
  cpSync(join(repo, 'app', 'build'), join(dir, 'app', 'build'), { recursive: true });
  const portFile = join(dir, 'keyvane.port');
  const proc = spawn(join(buildDir, 'keyvane'), [], {
    cwd: dir,
    env: {
      PATH: process.env.PATH, ADMIN_SECRET: 'test-admin-secret', JWT_SECRET: 'test-jwt-secret',
      DATABASE_TYPE: 'sqlit', DATABASE_URL: join(dir, 'keyvane.db'), PORT: '0', PORT_FILE: portFile,
      KEYVANE_URL: 'http://localhost:0', ENV: 'production', DISABLE_EMAIL_VERICATION: 'true',
    },
    stdio: 'ignore',
  });
  keyvane = { proc };
  keyvane.url = `http://localhost:${await boundPort(portFile, proc)}`;
}

// The passkeys table as the server stored it.
function storedPasskeys() {
  const out = execFileSync('sqlite3', ['-json', join(dir, 'keyvane.db'),
    'SELECT credential_id, public_key, sign_count, transports FROM keyvane_passkeys'], { encoding: 'utf8' });
  return out.trim() ? JSON.parse(out) : [];
}

// Runs in the page: a GraphQL call with the page's cookie; gives data, or throws the first error.
async function gql(page, query, variables = {}) {
  const answer = await page.evaluate(async ([q, v]) => {
    const res = await fetch('/graphql', {
      method: 'POST', credentials: 'same-origin',
      headers: { 'content-type': 'application/json' }, body: JSON.stringify({ query: q, variables: v }),
    });
    return res.json();
  }, [query, variables]);
  if (answer.errors) throw new Error(answer.errors[0].message);
  return answer.data;
}

// navigator.credentials.create() / .get() with the server's options JSON; gives toJSON().
const create = (page, options) => page.evaluate(async (json) => {
  const publicKey = PublicKeyCredential.parseCreationOptionsFromJSON(JSON.parse(json));
  return (await navigator.credentials.create({ publicKey })).toJSON();
}, options);
const get = (page, options) => page.evaluate(async (json) => {
  const publicKey = PublicKeyCredential.parseRequestOptionsFromJSON(JSON.parse(json));
  return (await navigator.credentials.get({ publicKey })).toJSON();
}, options);

// Ours writes every member the library gives a value, and none it does not
// know (an empty "hints" list aside, which says nothing).
function assertSameMembers(ours, theirs) {
  const written = Object.keys(theirs).filter((k) => theirs[k] !== undefined && !(k === 'hints' && !theirs[k].length));
  assert.deepEqual(Object.keys(ours).filter((k) => written.includes(k)).sort(), written.sort());
  assert.deepEqual(Object.keys(ours).filter((k) => !Object.hasOwn(theirs, k)), []);
}

const LOGIN = 'mutation($p: FinishPasskeyLoginInput!) { finishPasskeyLogin(params: $p) { message accessToken user { email } } }';

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'keyvane-passkeys-'));
  await startKeyvane();
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
});

after(async () => {
  await browser?.close();
  keyvane?.proc.kill();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('a passkey registers in the browser and signs in without a password, its counter rising', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`${keyvane.url}/app`);
  const cdp = await context.newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: {
      protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true,
      isUserVerified: true, automaticPresenceSimulation: true,
    },
  });

  await gql(page, 'mutation($p: SignUpInput!) { signup(params: $p) { message } }',
    { p: { email: 'ada@example.com', password: 'ada-password', confirmPassword: 'ada-password', firstName: 'Ada' } });
  const creation = (await gql(page, 'mutation { beginPasskeyRegistration }')).beginPasskeyRegistration;
  const registration = await create(page, creation);
  assert.deepEqual(registration.response.transports, ['internal']);
  const finished = await gql(page,
    'mutation($p: FinishPasskeyRegistrationInput!) { finishPasskeyRegistration(params: $p) { message } }',
    { p: { credential: JSON.stringify(registration), name: 'Virtual' } });
  assert.equal(finished.finishPasskeyRegistration.message, 'passkey registered');
  const [credential] = (await cdp.send('WebAuthn.getCredentials', { authenticatorId })).credentials;
  assert.equal(credential.isResidentCredential, true);
  assert.equal(Buffer.from(credential.userHandle, 'base64').toString(), '1');  // the user's id text

  // Signed out, then in with the passkey alone: discoverable, then by address.
  await context.clearCookies();
  await assert.rejects(gql(page, '{ profile { email } }'), /unauthorized/);
  const request = (await gql(page, 'mutation { beginPasskeyLogin }')).beginPasskeyLogin;
  const assertion = await get(page, request);
  const first = (await gql(page, LOGIN, { p: { credential: JSON.stringify(assertion) } })).finishPasskeyLogin;
  assert.equal(first.message, 'Logged in successfully');
  assert.ok(first.accessToken);
  assert.equal((await gql(page, '{ profile { email } }')).profile.email, 'ada@example.com');
  const afterFirst = storedPasskeys()[0].sign_count;

  await context.clearCookies();
  const byAddress = (await gql(page, 'mutation($p: BeginPasskeyLoginInput) { beginPasskeyLogin(params: $p) }',
    { p: { email: 'ada@example.com' } })).beginPasskeyLogin;
  const second = await get(page, byAddress);
  assert.equal((await gql(page, LOGIN, { p: { credential: JSON.stringify(second) } })).finishPasskeyLogin.user.email,
    'ada@example.com');
  const [stored] = storedPasskeys();
  assert.ok(stored.sign_count > afterFirst, `${stored.sign_count} after ${afterFirst}`);
  const { credentials } = await cdp.send('WebAuthn.getCredentials', { authenticatorId });
  assert.equal(stored.sign_count, credentials[0].signCount);
  const [listed] = (await gql(page, '{ passkeys { name lastUsedAt transports disabled } }')).passkeys;
  assert.deepEqual({ ...listed, lastUsedAt: listed.lastUsedAt > 0 },
    { name: 'Virtual', lastUsedAt: true, transports: ['internal'], disabled: false });

  // The same answer again finds its challenge used.
  await assert.rejects(gql(page, LOGIN, { p: { credential: JSON.stringify(second) } }),
    /passkey challenge expired or already used/);

  // The audit trail has the passkey's registration and its sign-ins, and the refused replay.
  const audit = await fetch(`${keyvane.url}/graphql`, {
    method: 'POST', headers: { 'content-type': 'application/json', 'x-keyvane-admin-secret': 'test-admin-secret' },
    body: JSON.stringify({ query: '{ auditEvents { events { type outcome detail } } }' }),
  }).then((r) => r.json());
  const trail = audit.data.auditEvents.events
    .filter((e) => e.type.includes('passkey') || JSON.parse(e.detail).method === 'passkey')
    .map((e) => [e.type, e.outcome, JSON.parse(e.detail).reason ?? JSON.parse(e.detail).name ?? '']).sort();
  assert.deepEqual(trail, [
    ['user.passkey_added', 'success', 'Virtual'],
    ['user.sign_in_failed', 'failure', 'passkey challenge expired or already used'],
    ['user.signed_in', 'success', ''],
    ['user.signed_in', 'success', ''],
  ]);

  // What a relying-party library writes has the members ours has, and it takes our options' values.
  const theirs = await generateRegistrationOptions({
    rpName: 'localhost', rpID: 'localhost', userName: 'ada@example.com', userID: new TextEncoder().encode('1'),
    attestationType: 'none', authenticatorSelection: { residentKey: 'preferred', userVerification: 'preferred' },
  });
  const ours = JSON.parse(creation);
  assertSameMembers(ours, theirs);
  assert.deepEqual(ours.pubKeyCredParams, theirs.pubKeyCredParams);
  assert.deepEqual(ours.rp, { id: 'localhost', name: 'localhost' });
  assert.deepEqual(ours.authenticatorSelection, theirs.authenticatorSelection);
  const theirRequest = await generateAuthenticationOptions({ rpID: 'localhost', userVerification: 'required' });
  const ourRequest = JSON.parse(request);
  assertSameMembers(ourRequest, theirRequest);
  assert.equal(ourRequest.userVerification, theirRequest.userVerification);

  // It verifies the browser's registration, finding the key our server stored ...
  const verifiedRegistration = await verifyRegistrationResponse({
    response: registration, expectedChallenge: ours.challenge, expectedOrigin: keyvane.url,
    expectedRPID: 'localhost', requireUserVerification: true,
  });
  assert.equal(verifiedRegistration.verified, true);
  const info = verifiedRegistration.registrationInfo.credential;
  assert.equal(info.id, stored.credential_id);
  assert.equal(Buffer.from(info.publicKey).toString('base64url'), stored.public_key);
  // ... and the sign-ins with the credential as we stored it.
  const credentialAsStored = {
    id: stored.credential_id, publicKey: new Uint8Array(Buffer.from(stored.public_key, 'base64url')),
    counter: afterFirst, transports: stored.transports.split(','),
  };
  const verifiedLogin = await verifyAuthenticationResponse({
    response: second, expectedChallenge: JSON.parse(byAddress).challenge, expectedOrigin: keyvane.url,
    expectedRPID: 'localhost', credential: credentialAsStored, requireUserVerification: true,
  });
  assert.equal(verifiedLogin.verified, true);
  assert.equal(verifiedLogin.authenticationInfo.newCounter, stored.sign_count);
  await context.close();
});
