// GET /.well-known/jwks.json: the public keys that verify this server's tokens
// (RFC 7517), so that an API can check them without holding any secret.
#pragma once

#include "http/context.h"

namespace keyvane::handlers {

// 200 {"keys":[...]}: each current or not yet retired key with "kid", "kty",
// "alg", "use":"sig" and its public members, the signing key first. With an HS
// method {"keys":[]}: a shared secret is never published. Cache-Control:
// public, max-age=300.
http::Handler JwksHandler();

}  // namespace keyvane::handlers
