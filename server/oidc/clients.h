// The OpenID provider's clients: reading the clients file, and
// authenticating a client at the token, introspection and revocation
// endpoints. (What a client may be is checked by db::CheckClient.)
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/context.h"
#include "http/query.h"
#include "server/db/oauth_client_store.h"

namespace keyvane::oidc {

using db::CheckClient;
using db::HashSecret;
using db::kSupportedGrants;
using db::kSupportedScopes;

// Reads OAUTH_CLIENTS_FILE's JSON text: an array of clients with the metadata
// names of dynamic registration (client_id, client_secret, client_name,
// redirect_uris, post_logout_redirect_uris, token_endpoint_auth_method,
// grant_types, scope) plus require_consent. Each is checked as CheckClient does.
base::Result<std::vector<db::OAuthClient>> ParseClientsFile(std::string_view json);

// The outcome of a client authentication, with the error code of RFC 6749 §5.2.
struct ClientAuth {
  std::optional<db::OAuthClient> client;  // set when authenticated
  std::string error;                      // "invalid_client", "invalid_request" or "server_error"
  std::string description;
  bool basic = false;  // the request used HTTP Basic (a 401 then names the scheme)
};

// Authenticates the client of a form request: HTTP Basic (RFC 6749 §2.3.1,
// the parts form-decoded) or client_id and client_secret in `form`; a public
// client by client_id alone. A wrong secret counts as a failed attempt of the
// requesting address on that client (server/limits); while refused, the
// answer is invalid_client too. `allow_public`: whether a public client may
// use the endpoint.
ClientAuth AuthenticateClient(const http::Context& c, const http::QueryValues& form, bool allow_public);

}  // namespace keyvane::oidc
