# apt install python3-jwt python3-cryptography   (elsewhere: pip install "pyjwt[crypto]")
import json
import os
import sys

import jwt

KEYVANE_URL = os.environ.get("KEYVANE_URL", "http://localhost:8080")
AUDIENCE = os.environ.get("JWT_AUDIENCE", KEYVANE_URL)
# Caches the keys; fetches them again when a token names a key it has not seen (rotation).
jwks = jwt.PyJWKClient(f"{KEYVANE_URL}/.well-known/jwks.json")
KEY_PAIR_METHODS = ["RS256", "RS384", "RS512", "ES256", "ES384", "EdDSA"]


def user_of(token):
    """The user of an access token; raises jwt.PyJWTError when it is not a valid Keyvane access token."""
    key = jwks.get_signing_key_from_jwt(token)
    # Only public-key methods: a token can never make the public key serve as an HMAC secret.
    claims = jwt.decode(token, key.key, algorithms=KEY_PAIR_METHODS, audience=AUDIENCE, issuer=KEYVANE_URL)
    if claims.get("token_type") != "access_token":
        raise jwt.InvalidTokenError("not an access token")
    return {"id": claims["sub"], "email": claims["email"]}


if __name__ == "__main__" and len(sys.argv) > 1:  # python3 verify_token.py <token>
    print(json.dumps(user_of(sys.argv[1])))
