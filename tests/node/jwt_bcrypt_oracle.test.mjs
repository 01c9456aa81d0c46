// Independent oracles for our tokens and password hashes: the npm packages
// jsonwebtoken and bcryptjs must accept what the server makes, and the server
// must accept what they make. The server side runs through keyvane-token-tool
// (tests/helpers), found in $KEYVANE_BUILD_DIR (default: build/ of the checkout).
//
//   node --test tests/node/jwt_bcrypt_oracle.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import jwt from 'jsonwebtoken';
import bcrypt from 'bcryptjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir = process.env.KEYVANE_BUILD_DIR || path.join(repo, 'build');
const tool = path.join(buildDir, 'tests/helpers/keyvane-token-tool');
const SECRET = 'oracle-secret-\u00e9\u00e8';  // non-ASCII: the key is the setting's UTF-8 bytes
const T = 1766000000;
const METHODS = ['HS256', 'HS384', 'HS512'];
const ISSUER = 'https://auth.test';

// Runs the tool; returns its exit status and parsed JSON answer.
function run(args, { type = 'HS256', secret = SECRET, input = '' } = {}) {
  const r = spawnSync(tool, args.map(String), {
    env: { JWT_SECRET: secret, JWT_TYPE: type, KEYVANE_URL: ISSUER },
    input,
    encoding: 'utf8',
  });
  assert.equal(r.error, undefined, `cannot run ${tool}: ${r.error}`);
  assert.ok(r.status === 0 || r.status === 1, `tool failed (${r.status}): ${r.stderr}`);
  return { status: r.status, out: JSON.parse(r.stdout) };
}

test('the token tool is built', () => {
  assert.ok(existsSync(tool), `${tool} missing: build the target keyvane-token-tool`);
});

for (const alg of METHODS) {
  test(`jsonwebtoken verifies our ${alg} access and refresh tokens`, () => {
    for (const [kind, lifetime, type] of [
      ['access', 3600, 'access_token'],
      ['refresh', 365 * 86400, 'refresh_token'],
    ]) {
      const { status, out } = run(['create', kind, 'ann@example.com', '42', T], { type: alg });
      assert.equal(status, 0, out.message);
      const decoded = jwt.verify(out.token, SECRET, {
        algorithms: [alg],
        clockTimestamp: T + lifetime - 1,
        complete: true,
        issuer: ISSUER,
        audience: ISSUER,
      });
      assert.deepEqual(Object.keys(decoded.header), ['alg', 'typ', 'kid']);
      assert.equal(decoded.header.alg, alg);
      // Same members in the same order, then the standard claims.
      const { jti, ...rest } = decoded.payload;
      assert.match(jti, /^[A-Za-z0-9_-]{22}$/);
      assert.deepEqual(Object.entries(rest), [
        ['exp', T + lifetime],
        ['token_type', type],
        ['email', 'ann@example.com'],
        ['id', '42'],
        ['iss', ISSUER],
        ['sub', '42'],
        ['aud', ISSUER],
        ['iat', T],
        ['nbf', T],
      ]);
      assert.throws(() => jwt.verify(out.token, SECRET, { clockTimestamp: T, audience: 'https://api.other' }),
                    { name: 'JsonWebTokenError' });
      assert.equal(out.expires_at, T + lifetime);
      assert.throws(() => jwt.verify(out.token, SECRET, { clockTimestamp: T + lifetime + 1 }),
                    { name: 'TokenExpiredError' });
      assert.throws(() => jwt.verify(out.token, 'another-secret', { clockTimestamp: T }),
                    { name: 'JsonWebTokenError', message: 'invalid signature' });
    }
  });

  test(`jsonwebtoken verifies our ${alg} verification token`, () => {
    const { status, out } = run(['create-verification', 'ann@example.com', 'forgot_password', 'app.test:8080', T],
                                { type: alg });
    assert.equal(status, 0, out.message);
    const payload = jwt.verify(out.token, SECRET, { algorithms: [alg], clockTimestamp: T + 1799 });
    assert.deepEqual(Object.entries(payload), [
      ['exp', T + 1800],
      ['token_type', 'forgot_password'],
      ['email', 'ann@example.com'],
      ['host', 'app.test:8080'],
      ['iss', ISSUER],
      ['aud', ISSUER + '#verification'],
      ['iat', T],
      ['nbf', T],
    ]);
    // An API that checks its audience never takes it for an access token.
    assert.throws(() => jwt.verify(out.token, SECRET, { clockTimestamp: T, audience: ISSUER }),
                  { name: 'JsonWebTokenError', message: /audience invalid/ });
  });

  test(`we verify jsonwebtoken's ${alg} tokens`, () => {
    // jsonwebtoken adds "iat" by default; we check it too.
    const token = jwt.sign({ token_type: 'access_token', email: 'bo@example.com', id: '7' }, SECRET,
                           { algorithm: alg, expiresIn: 3600 });
    const now = Math.floor(Date.now() / 1000);
    let r = run(['verify', token, now]);
    assert.equal(r.status, 0, r.out.message);
    const { exp, iat } = jwt.decode(token);
    assert.deepEqual(r.out.claims, { exp, iat, token_type: 'access_token', email: 'bo@example.com', id: '7' });

    // A pinned expiry: valid in its own second, expired one second later.
    const pinned = jwt.sign({ exp: T, email: 'bo@example.com', host: 'h' }, SECRET,
                            { algorithm: alg, noTimestamp: true });
    assert.equal(run(['verify-verification', pinned, T]).status, 0);
    r = run(['verify-verification', pinned, T + 1]);
    assert.equal(r.status, 1);
    assert.equal(r.out.message, 'token is expired by 1s');
    assert.deepEqual(r.out.failures, ['expired']);
    assert.equal(r.out.claims.email, 'bo@example.com');

    // Issued in the future, and not valid before a later time.
    const early = jwt.sign({ iat: T + 10, email: 'x' }, SECRET, { algorithm: alg });
    assert.equal(run(['verify', early, T]).out.message, 'Token used before issued');
    const notYet = jwt.sign({ nbf: T + 10, email: 'x' }, SECRET, { algorithm: alg, noTimestamp: true });
    assert.equal(run(['verify', notYet, T]).out.message, 'token is not valid yet');

    // Another secret; and expired plus another secret reports both.
    r = run(['verify', token, now], { secret: 'another-secret' });
    assert.equal(r.out.message, 'signature is invalid');
    r = run(['verify', pinned, T + 60], { secret: 'another-secret' });
    assert.equal(r.out.message, 'signature is invalid');
    assert.deepEqual(r.out.failures, ['signature', 'expired']);
  });
}

test("we refuse jsonwebtoken's unsigned token", () => {
  const token = jwt.sign({ email: 'x' }, null, { algorithm: 'none' });
  const r = run(['verify', token, T]);
  assert.equal(r.status, 1);
  assert.equal(r.out.message, "'none' signature type is not allowed");
});

const PASSWORDS = ['correct horse battery staple', '', 'p\u00e4ssw\u00f6rd \u{1F511}', 'x'.repeat(100)];

test('bcryptjs accepts our hashes', () => {
  for (const password of PASSWORDS) {
    const { status, out } = run(['hash'], { input: password });
    assert.equal(status, 0, out.message);
    assert.match(out.hash, /^\$2a\$10\$[./A-Za-z0-9]{53}$/);
    assert.ok(bcrypt.compareSync(password, out.hash), `bcryptjs refused our hash of ${JSON.stringify(password)}`);
    assert.ok(!bcrypt.compareSync(password + '!', out.hash) || password.length >= 72);
  }
});

test('we accept bcryptjs hashes of versions 2a, 2b and 2y', () => {
  for (const version of ['2a', '2b', '2y']) {
    for (const password of PASSWORDS) {
      const salt = bcrypt.genSaltSync(4).replace(/^\$2a\$/, `$${version}$`);
      const hash = bcrypt.hashSync(password, salt);
      assert.ok(hash.startsWith(`$${version}$04$`), hash);
      let r = run(['compare', hash], { input: password });
      assert.equal(r.status, 0, `${hash}: ${r.out.message}`);
      r = run(['compare', hash], { input: password + 'x' });
      if (password.length < 72) {
        assert.equal(r.status, 1, hash);
        assert.equal(r.out.message, 'password does not match the hash');
      }
    }
  }
});

test('a password with a NUL byte is refused, as bcrypt in C would cut it', () => {
  let r = run(['hash'], { input: 'ab\u0000c' });
  assert.equal(r.status, 1);
  assert.equal(r.out.message, 'password must not contain a NUL character');
  const hashOfAb = bcrypt.hashSync('ab', 4);
  r = run(['compare', hashOfAb], { input: 'ab\u0000c' });
  assert.equal(r.status, 1);
});
