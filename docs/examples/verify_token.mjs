// npm install jose
import { createRemoteJWKSet, jwtVerify } from 'jose';

const KEYVANE_URL = process.env.KEYVANE_URL ?? 'http://localhost:8080';
const AUDIENCE = process.env.JWT_AUDIENCE ?? KEYVANE_URL;
// Fetched once, cached, fetched again when a token names a key it has not seen (rotation).
const JWKS = createRemoteJWKSet(new URL(`${KEYVANE_URL}/.well-known/jwks.json`));

// The user of an access token; throws when it is not a valid Keyvane access token.
export async function userOf(token) {
  const { payload } = await jwtVerify(token, JWKS, { issuer: KEYVANE_URL, audience: AUDIENCE });
  if (payload.token_type !== 'access_token') throw new Error('not an access token');
  return { id: payload.sub, email: payload.email };
}

// node verify_token.mjs <token>
if (process.argv[2]) console.log(JSON.stringify(await userOf(process.argv[2])));
