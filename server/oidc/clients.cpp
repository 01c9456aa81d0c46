/*
 * Turns the text of a clients file into checked client records and decides which client a form
 * request comes from. Parsing is all or nothing: the first bad entry fails the whole text with its
 * position. Secrets are hashed with HashSecret while reading, and AuthenticateClient hashes the
 * presented secret the same way before comparing, so the two must keep using the same function.
 * AuthenticateClient looks clients up in the database, not in the parsed list, so a parsed client
 * counts once it has been stored there.
 */
#include "server/oidc/clients.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/status_macros.h"
#include "server/db/db.h"
#include "server/limits/limits.h"

namespace keyvane::oidc {
namespace {

// Absent and null both give an empty list. A wrong type sets `bad` and does not clear it
// otherwise, so one flag can gather the faults of several calls; the list returned then is partial
// and must not be used.
std::vector<std::string> Strings(const boost::json::value* v, bool& bad) {
  std::vector<std::string> out;
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return bad = true, out;
  for (const boost::json::value& item : v->get_array()) {
    if (!item.is_string()) return bad = true, out;
    out.emplace_back(item.get_string());
  }
  return out;
}

}  // namespace

base::Result<std::vector<db::OAuthClient>> ParseClientsFile(std::string_view json) {
  boost::json::error_code ec;
  boost::json::value doc = boost::json::parse(json, ec);
  if (ec) return base::Fail("not JSON: " + ec.message());
  if (!doc.is_array()) return base::Fail("not a JSON array of clients");
  std::vector<db::OAuthClient> out;
  for (const boost::json::value& item : doc.get_array()) {
    // Earlier entries were either pushed or ended the function, so out.size() + 1 is this entry's
    // place counted from 1: the second one reports as "client 2: ".
    const std::string where = "client " + std::to_string(out.size() + 1) + ": ";
    if (!item.is_object()) return base::Fail(where + "not an object");
    const boost::json::object& o = item.get_object();
    bool bad = false;
    // Follows the same rule as Strings: absent or null is empty text, another type raises `bad`,
    // which is looked at once all members are read.
    auto text = [&](std::string_view key) -> std::string {
      const boost::json::value* v = o.if_contains(key);
      if (v == nullptr || v->is_null()) return {};
      if (!v->is_string()) return bad = true, std::string();
      return std::string(v->get_string());
    };
    db::OAuthClient client;
    client.client_id = text("client_id");
    client.name = text("client_name");
    if (client.name.empty()) client.name = client.client_id;
    const std::string secret = text("client_secret");
    const std::string method = text("token_endpoint_auth_method");
    client.redirect_uris = Strings(o.if_contains("redirect_uris"), bad);
    client.post_logout_redirect_uris = Strings(o.if_contains("post_logout_redirect_uris"), bad);
    client.grant_types = Strings(o.if_contains("grant_types"), bad);
    const std::string scope = text("scope");  // kept: the view below reads it
    // Splits at single blanks and skips empty pieces. For "openid  email" the first blank is at 6,
    // giving "openid"; the rest " email" has its blank at 0 and adds nothing; "email" has none, so
    // substr takes it whole and the loop ends.
    for (std::string_view rest = scope; !rest.empty();) {
      std::size_t blank = rest.find(' ');
      if (blank != 0) client.scopes.emplace_back(rest.substr(0, blank));
      rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    }
    if (const boost::json::value* v = o.if_contains("require_consent"); v && !v->is_null()) {
      if (!v->is_bool())
        bad = true;
      else
        client.require_consent = v->get_bool();
    }
    // Must come before the values are judged, since a member of the wrong type reads as empty and
    // would give a misleading error below.
    if (bad) return base::Fail(where + "a member has the wrong JSON type");
    if (method == "none") {
      client.is_public = true;
      if (!secret.empty())
        return base::Fail(where + "a public client (token_endpoint_auth_method none) has no secret");
    } else if (method.empty() || method == "client_secret_basic" || method == "client_secret_post") {
      // A missing secret has size 0 and is refused here too. Both secret methods and an absent
      // method lead here, and the choice is not kept in the record.
      if (secret.size() < 16) return base::Fail(where + "client_secret must be at least 16 characters");
      client.secret_hash = HashSecret(secret);
    } else {
      return base::Fail(where + "unsupported token_endpoint_auth_method: " + method);
    }
    client.from_file = true;
    // Nothing above fills in an omitted scope, yet a client without one ends up with
    // kSupportedScopes (clients_test.cpp expects it), so this call has to precede the push.
    if (auto ok = CheckClient(client); !ok) return base::Fail(where + ok.error().message());
    out.push_back(std::move(client));
  }
  return out;
}

ClientAuth AuthenticateClient(const http::Context& c, const http::QueryValues& form, bool allow_public) {
  ClientAuth auth;
  std::string id, secret;
  bool has_secret = false;
  std::string_view header = c.GetHeader("Authorization");
  // The length test makes sure that something follows the six characters of the scheme.
  if (header.size() > 6 && (header.substr(0, 6) == "Basic " || header.substr(0, 6) == "basic ")) {
    auth.basic = true;
    std::optional<std::string> decoded = base::Base64Decode(header.substr(6));
    std::size_t colon = decoded ? decoded->find(':') : std::string::npos;
    if (colon == std::string::npos) {
      auth.error = "invalid_client";
      auth.description = "the Authorization header is not client_id:client_secret";
      return auth;
    }
    // The split at the first colon comes before decoding, so an encoded colon stays in its part:
    // "a%3Ab:s" gives the id "a:b" and the secret "s".
    id = base::PercentDecodeLenient(std::string_view(*decoded).substr(0, colon));
    secret = base::PercentDecodeLenient(std::string_view(*decoded).substr(colon + 1));
    has_secret = true;
    if (form.Has("client_secret")) {
      auth.error = "invalid_request";
      auth.description = "more than one client authentication method";
      return auth;
    }
  } else {
    id = form.Get("client_id").value_or("");
    if (auto s = form.Get("client_secret")) secret = *s, has_secret = true;
  }
  // A client_id in the body may accompany HTTP Basic as long as both name the same client.
  if (auto body_id = form.Get("client_id"); auth.basic && body_id && *body_id != id) {
    auth.error = "invalid_request";
    auth.description = "client_id differs from the authenticated client";
    return auth;
  }
  // From here on a bare return is a refusal; the two successful ends clear both texts.
  auth.error = "invalid_client";
  auth.description = "client authentication failed";
  if (id.empty() || id.size() > 128) return auth;
  if (!db::Mgr) return auth.error = "server_error", auth.description = "no database", auth;
  base::Result<std::optional<db::OAuthClient>> found = db::GetOAuthClient(*db::Mgr, id);
  if (!found) {
    auth.error = "server_error";
    auth.description = "the clients cannot be read";
    return auth;
  }
  if (!*found) return auth;
  const db::OAuthClient& client = **found;
  if (client.is_public) {
    // A public client must not present a secret. HTTP Basic sets has_secret even with nothing
    // after the colon, so such a client has to send its client_id in the form.
    if (!allow_public || has_secret) return auth;
    auth.client = client;
    auth.error.clear();
    auth.description.clear();
    return auth;
  }
  if (!has_secret) return auth;
  const std::string key = "oauth-client:" + client.client_id;
  // The attempt is registered before the comparison, so while the limit holds even the right
  // secret is refused. PasswordMatched reports the success afterwards.
  if (auto allowed = limits::BeginPasswordAttempt(c, key); !allowed) {
    auth.description = "too many failed attempts, try again later";
    return auth;
  }
  if (!base::ConstantTimeEqual(HashSecret(secret), client.secret_hash)) return auth;
  limits::PasswordMatched(c, key);
  auth.client = client;
  auth.error.clear();
  auth.description.clear();
  return auth;
}

}  // namespace keyvane::oidc
