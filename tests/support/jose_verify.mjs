// A resource server's check of a Keyvane token with the npm package jose,
// knowing nothing but the JWKS address, the issuer and the audience.
//
//   node tests/support/jose_verify.mjs <jwks url> <issuer> <audience> <token>...
//
// Prints one JSON line per token: {"ok":true,"payload":{...},"kid":...} or
// {"ok":false,"code":...,"message":...}.
import { createRemoteJWKSet, jwtVerify } from 'jose';

const [jwksUrl, issuer, audience, ...tokens] = process.argv.slice(2);
const JWKS = createRemoteJWKSet(new URL(jwksUrl));
for (const token of tokens) {
  try {
    const { payload, protectedHeader } = await jwtVerify(token, JWKS, { issuer, audience });
    console.log(JSON.stringify({ ok: true, payload, kid: protectedHeader.kid }));
  } catch (e) {
    console.log(JSON.stringify({ ok: false, code: e.code, message: e.message }));
  }
}
