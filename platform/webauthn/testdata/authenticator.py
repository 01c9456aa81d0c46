"""A software authenticator and browser, independent of the library under test:
its own CBOR encoder, keys and signatures from python3-cryptography. Prints one
JSON line per algorithm: the registration and a later assertion as
PublicKeyCredential.toJSON() writes them, with the key's SubjectPublicKeyInfo.

  authenticator.py RP_ID ORIGIN CHALLENGE_B64URL
"""
import base64
import hashlib
import json
import struct
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa


def head(major, n):
    if n < 24:
        return bytes([major << 5 | n])
    if n < 0x100:
        return bytes([major << 5 | 24, n])
    if n < 0x10000:
        return bytes([major << 5 | 25]) + struct.pack(">H", n)
    return bytes([major << 5 | 26]) + struct.pack(">I", n)


def cbor(v):
    if isinstance(v, int):
        return head(0, v) if v >= 0 else head(1, -1 - v)
    if isinstance(v, bytes):
        return head(2, len(v)) + v
    if isinstance(v, str):
        return head(3, len(v.encode())) + v.encode()
    if isinstance(v, dict):
        return head(5, len(v)) + b"".join(cbor(k) + cbor(x) for k, x in v.items())
    raise TypeError(v)


def b64(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def keys():
    k = ec.generate_private_key(ec.SECP256R1())
    n = k.public_key().public_numbers()
    yield -7, k, {1: 2, 3: -7, -1: 1, -2: n.x.to_bytes(32, "big"), -3: n.y.to_bytes(32, "big")}, \
        lambda d: k.sign(d, ec.ECDSA(hashes.SHA256()))
    k2 = ed25519.Ed25519PrivateKey.generate()
    raw = k2.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    yield -8, k2, {1: 1, 3: -8, -1: 6, -2: raw}, k2.sign
    k3 = rsa.generate_private_key(65537, 2048)
    m = k3.public_key().public_numbers()
    yield -257, k3, {1: 3, 3: -257, -1: m.n.to_bytes(256, "big"), -2: m.e.to_bytes(3, "big")}, \
        lambda d: k3.sign(d, padding.PKCS1v15(), hashes.SHA256())


def main():
    rp_id, origin, challenge = sys.argv[1:4]
    rp_hash = hashlib.sha256(rp_id.encode()).digest()
    for alg, key, cose, sign in keys():
        cred_id = hashlib.sha256(str(alg).encode()).digest()[:16]
        created = json.dumps({"type": "webauthn.create", "challenge": challenge, "origin": origin,
                              "crossOrigin": False}).encode()
        auth = (rp_hash + bytes([0x45]) + struct.pack(">I", 0) + bytes(16) + struct.pack(">H", len(cred_id))
                + cred_id + cbor(cose))
        statement = {"alg": alg, "sig": sign(auth + hashlib.sha256(created).digest())}
        attestation = cbor({"fmt": "packed", "attStmt": statement, "authData": auth})
        registration = {"id": b64(cred_id), "rawId": b64(cred_id), "type": "public-key",
                        "authenticatorAttachment": "cross-platform", "clientExtensionResults": {},
                        "response": {"clientDataJSON": b64(created), "attestationObject": b64(attestation),
                                     "transports": ["usb"]}}
        got = json.dumps({"type": "webauthn.get", "challenge": challenge, "origin": origin}).encode()
        auth = rp_hash + bytes([0x05]) + struct.pack(">I", 1)
        assertion = {"id": b64(cred_id), "rawId": b64(cred_id), "type": "public-key",
                     "clientExtensionResults": {},
                     "response": {"clientDataJSON": b64(got), "authenticatorData": b64(auth),
                                  "signature": b64(sign(auth + hashlib.sha256(got).digest())),
                                  "userHandle": b64(b"user-7")}}
        spki = key.public_key().public_bytes(serialization.Encoding.DER,
                                             serialization.PublicFormat.SubjectPublicKeyInfo)
        print(json.dumps({"alg": alg, "registration": registration, "assertion": assertion, "spki": b64(spki)}))


main()
