// An OAuth 2.0 client for the authorization-code grant (RFC 6749 section 4.1).
//
//   oauth2::Config config{.client_id = "...", .client_secret = "...",
//                         .redirect_url = "https://app.example.com/callback",
//                         .auth_url = "https://provider.example.com/authorize",
//                         .token_url = "https://provider.example.com/token",
//                         .scopes = {"email", "profile"}};
//   std::string address = oauth2::AuthCodeURL(config, state);   // send the browser there
//   ... the provider sends the browser back with ?code=...&state=... ...
//   auto token = oauth2::Exchange(config, code, {.timeout_seconds = 20});
//   if (!token) ... token.error().message() ...
//   auto me = oauth2::Client(*token).Get("https://api.provider.example.com/me");
//
// Thread safety: every function may be called from many threads at once. The
// one shared state is the process-wide memory of which way of client
// authentication worked at a token endpoint (AuthStyle::kAutoDetect), kept
// under a lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "oauth2/http_client.h"

namespace oauth2 {

// How the client authenticates at the token endpoint (RFC 6749 section 2.3.1).
enum class AuthStyle {
  kAutoDetect,  // HTTP Basic first, then the request body; what worked is remembered
  kInParams,    // client_id and client_secret in the request body
  kInHeader,    // HTTP Basic authentication
};

// One client registration at one provider.
struct Config {
  std::string client_id;
  std::string client_secret;
  std::string redirect_url;  // "redirect_uri"; left out of requests when empty
  std::string auth_url;      // the authorization endpoint
  std::string token_url;     // the token endpoint
  AuthStyle auth_style = AuthStyle::kAutoDetect;
  std::vector<std::string> scopes;
};

// A successful token answer (RFC 6749 section 5.1).
struct Token {
  std::string access_token;
  std::string token_type;       // as the server wrote it ("Bearer", "bearer", ...)
  std::string refresh_token;    // empty when none was issued
  std::int64_t expires_in = 0;  // seconds; 0 when the server gave none
};

// The authorization request: `config.auth_url` followed by "?" (or "&" when
// it already holds a query) and the parameters client_id, redirect_uri (when
// set), response_type=code, scope (the scopes joined by blanks; left out when
// there are none) and state, form-encoded and sorted by name.
std::string AuthCodeURL(const Config& config, std::string_view state);

// Exchanges an authorization code for a token (RFC 6749 section 4.1.3): a
// POST of grant_type=authorization_code, code and redirect_uri to
// `config.token_url`, the client authenticated as `config.auth_style` says.
// The answer is read as JSON, or as a form when its Content-Type is
// application/x-www-form-urlencoded or text/plain.
//
// With kAutoDetect, the first exchange at an endpoint (token URL and client
// id) tries HTTP Basic and, when the server answers with a refusal, the
// request body; the way that succeeded is used from then on. An exchange that
// got no answer at all is not retried.
//
// Errors (every text starts with "oauth2: " unless it is the transfer's own):
//  - the server's error answer (RFC 6749 section 5.2), whatever the status:
//    `oauth2: "<error>"`, then ` "<error_description>"` and ` "<error_uri>"`
//    when given (kInvalidArgument);
//  - another answer with a status outside 2xx:
//    `oauth2: cannot fetch token: <status>` and the start of the body;
//  - an answer that does not parse, `oauth2: cannot parse token response: ...`,
//    or has no access token, `oauth2: server response missing access_token`;
//  - no answer: the HttpClient's error, unchanged (kUnavailable, kTimeout).
base::Result<Token> Exchange(const Config& config, std::string_view code, const ClientOptions& options = {});

// An HTTP client that sends the token's access token as a bearer token.
HttpClient Client(const Token& token, ClientOptions options = {});

// application/x-www-form-urlencoded encoding of one value: unreserved
// characters (RFC 3986) stay, a blank becomes "+", every other byte %XX.
std::string QueryEscape(std::string_view value);

// The pairs form-encoded as "name=value&...", sorted by name (stable for
// repeated names).
std::string EncodeForm(std::vector<std::pair<std::string, std::string>> values);

}  // namespace oauth2
