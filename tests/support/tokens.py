"""JSON Web Tokens for end-to-end tests: read a token's claims, sign one with the
server's secret (HS256), or sign a token again with some claims changed (for
example an expiry in the past, which the binary cannot be made to produce)."""
import base64
import hashlib
import hmac
import json

from keyvane import JWT_SECRET


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def claims(token):
    body = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(body + "=" * (-len(body) % 4)))


def sign(payload, secret=JWT_SECRET):
    """An HS256 JSON Web Token over `payload` (members in the order given)."""
    head = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}, separators=(",", ":")).encode())
    body = b64url(json.dumps(payload, separators=(",", ":")).encode())
    mac = hmac.new(secret.encode(), f"{head}.{body}".encode(), hashlib.sha256).digest()
    return f"{head}.{body}.{b64url(mac)}"


def resign(token, **changes):
    """The token with its claims changed, signed again with the server's secret."""
    payload = claims(token)
    payload.update(changes)
    return sign(payload)
