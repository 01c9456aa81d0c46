// The OpenID provider: its start-up (tables, the clients file, the ID token
// key) and the HTTP endpoints under /oauth2/ and /.well-known/.
//
// ID tokens and access tokens (typ "at+jwt") are signed with the asymmetric
// signing key of JWT_TYPE; while JWT_TYPE is an HS method, with an RS256 key
// of the provider's own, stored once in the database (every instance reads the
// same one) and published at /oauth2/jwks (the discovery document's jwks_uri).
//
// Authorization codes live 60 seconds in the single-use store; refresh tokens
// are opaque, stored as hashes and rotated on every use, and end with the
// Keyvane session they were issued for.
#pragma once

#include <string>

#include "http/context.h"
#include "jwt/jwt.h"

namespace keyvane::oidc {

// Start-up, after InitDB and InitSigningKeys: makes the tables, stores the
// clients of OAUTH_CLIENTS_FILE and loads the ID token key. Ends the process
// with status 2 on a bad clients file, 1 when the database fails.
void InitProvider();

// The keys that sign and verify the provider's tokens: the installed signing
// keys under a key-pair JWT_TYPE, else the provider's RS256 key.
const jwt::KeySet& ProviderKeys();
// Installs the RS256 key used under an HS JWT_TYPE (start-up and tests).
void InstallProviderKey(jwt::Key key);

http::Handler DiscoveryHandler();
// GET /oauth2/jwks: the public keys of ProviderKeys() (under a key-pair
// JWT_TYPE the same set as /.well-known/jwks.json).
http::Handler JwksHandler();
http::Handler AuthorizeHandler();
http::Handler ConsentHandler();  // POST /oauth2/consent, the consent page's answer
http::Handler TokenHandler();
http::Handler UserinfoHandler();
http::Handler IntrospectHandler();
http::Handler RevokeHandler();
http::Handler LogoutHandler();

}  // namespace keyvane::oidc
