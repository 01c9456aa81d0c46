/*
 * Acts as an OpenID Connect provider: a browser's authorization request is checked, taken through
 * sign-in and consent and turned into a code, which the client redeems for signed tokens.
 * ReadAuthorizeRequest has to succeed before Continue, since errors after it go to the client's
 * address. Answer builds the tokens, VerifyAccessToken reads them back. Between requests, state
 * lives in single-use entries (codes and tickets), in the database (refresh tokens, revocations,
 * consents) and in the Keyvane session, whose end also ends a user's grant. InitProvider runs
 * first; the signing keys are shared by all threads and replaced as a whole.
 */
#include "server/oidc/provider.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/log_escape.h"
#include "server/constants/constants.h"
#include "server/cookies/cookie.h"
#include "server/db/db.h"
#include "server/db/oauth_client_store.h"
#include "server/limits/limits.h"
#include "server/oidc/clients.h"
#include "server/resolvers/session_helpers.h"
#include "server/session/session.h"
#include "server/session/single_use.h"
#include "server/telemetry/telemetry.h"
#include "server/tokens/signing_keys.h"

namespace keyvane::oidc {
namespace {

// RevokeFamily relies on this value too: its revocation mark has to last as long as the youngest
// access token of the grant.
constexpr std::int64_t kAccessTokenSeconds = 3600;
constexpr std::int64_t kIdTokenSeconds = 3600;
// Thirty days, 2,592,000 seconds, counted anew from each answer, so a grant that is refreshed in
// time goes on while its session lives.
constexpr std::int64_t kRefreshTokenSeconds = 30LL * 24 * 3600;

// Codes are counted per OAuth client (the one name both the browser's request
// and the client's redemption know), so a client's bound is the whole bound:
// making one needs a signed-in user, on the browser endpoints' rate limit.
const session::SingleUseKind kCodes{"oauth_code_", "oauth_codes", std::chrono::seconds(60), 100000, 100000};
// A redeemed code, kept for the rest of its lifetime: a second use revokes what it gave.
const session::SingleUseKind kRedeemedCodes{"oauth_used_code_", "oauth_used_codes", std::chrono::seconds(60),
                                            100000, 100000};
// The entry holds the authorization query with the session and user it was shown to; at most 20
// such pages wait per user, for ten minutes.
const session::SingleUseKind kConsentTickets{"oauth_consent_", "oauth_consents", std::chrono::seconds(600),
                                             20, 100000};
// A sign-in asked for by prompt=login or max_age: the time it was asked, so
// that only a session started since then satisfies the request.
const session::SingleUseKind kLoginTickets{"oauth_login_", "oauth_logins", std::chrono::seconds(900), 20,
                                           100000};
// A logout without an ID token of the browser's user, confirmed on a page.
const session::SingleUseKind kLogoutTickets{"oauth_logout_", "oauth_logouts", std::chrono::seconds(600), 20,
                                            100000};

// Guards the pointer below, not the set it points to: a set is not changed once installed, so
// readers copy the pointer and let go of the lock.
std::mutex key_mutex;
// Starts as an empty set rather than null, so that ProviderKeys can dereference it before a key is
// installed. SigningKey then answers nullptr.
std::shared_ptr<const jwt::KeySet> provider_keys = std::make_shared<jwt::KeySet>();

// At most 64 bytes, the size of the buffer. The text has no padding: 32 bytes make 43 characters
// (codes, tickets, refresh tokens) and 16 bytes make 22 (token ids, families). The length limits
// of 100 in the handlers rest on this.
std::string RandomText(std::size_t bytes) {
  std::array<unsigned char, 64> buffer{};
  if (!base::RandomBytes(std::span(buffer.data(), bytes))) return {};
  return base::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(buffer.data()), bytes));
}

// Takes two digits a step, so "0aff" gives the bytes 0x0a and 0xff, and an odd last digit is
// dropped. std::stoi throws on anything that is not hex, so the input has to be a digest's text.
std::string HexToBytes(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// base64url of SHA-256.
std::string S256(std::string_view text) { return base::Base64UrlEncode(HexToBytes(base::Sha256Hex(text))); }

std::string Issuer(const http::Context& c) {
  std::string issuer = tokens::TokenIssuer();
  if (issuer.empty()) issuer = "http://" + std::string(c.GetHeader("Host"));
  while (!issuer.empty() && issuer.back() == '/') issuer.pop_back();
  return issuer;
}

bool Contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Repeats are dropped and the first order kept: "openid  email openid" gives "openid", "email".
// The prompt check counts on this, as "none none" is then a single word.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) {
    if (!Contains(out, w)) out.push_back(w);
  }
  return out;
}

// The inverse of Words; an empty list gives an empty text.
std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The form of a POST body (urlencoded), or the query of a GET.
http::QueryValues FormOf(const http::Context& c) {
  if (c.Method() == "POST") return http::ParseQuery(c.Body());
  return c.QueryAll();
}

void NoStore(http::Context& c) {
  c.SetHeader("Cache-Control", "no-store");
  c.SetHeader("Pragma", "no-cache");
}

// An error answer of RFC 6749 §5.2 (and of the endpoints that follow it).
void OAuthError(http::Context& c, int status, std::string_view error, std::string_view description) {
  NoStore(c);
  c.JSON(status, boost::json::object{{"error", error}, {"error_description", description}});
}

// Expects a failed AuthenticateClient. The 401 names a scheme when the client used HTTP Basic;
// server_error becomes 503, so that a client can tell an outage from a bad secret, and the
// remaining error is a 400.
void ClientError(http::Context& c, const ClientAuth& auth) {
  if (auth.error == "invalid_client") {
    if (auth.basic) c.SetHeader("WWW-Authenticate", "Basic realm=\"keyvane\"");
    return OAuthError(c, 401, auth.error, auth.description);
  }
  OAuthError(c, auth.error == "server_error" ? 503 : 400, auth.error, auth.description);
}

std::string WithParams(std::string uri, const std::vector<std::pair<std::string, std::string>>& params) {
  char sep = uri.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : params) {
    if (value.empty()) continue;
    uri += sep;
    uri += base::PercentEncode(name);
    uri += '=';
    uri += base::PercentEncode(value);
    sep = '&';
  }
  return uri;
}

// A page for the person at the browser: an error that cannot go back to the
// application, or the end of a logout.
void Page(http::Context& c, int status, std::string_view title, std::string_view text,
          std::string_view code) {
  http::TemplateData page;
  page.values["title"] = std::string(title);
  page.sections["problem"] = {
      {{"title", std::string(title)}, {"text", std::string(text)}, {"code", std::string(code)}}};
  c.SetHeader("Content-Security-Policy",
              "default-src 'none'; style-src 'self'; img-src 'self' data:; form-action 'self'; "
              "frame-ancestors 'none'");
  c.SetHeader("X-Frame-Options", "DENY");
  NoStore(c);
  // When the template cannot be rendered, the person still gets the title and the code as plain
  // text.
  if (!c.HTML(status, "app.tmpl", page)) c.String(status, std::string(title) + ": " + std::string(code));
}

// ---- Tokens -------------------------------------------------------------

const jwt::Key* SigningKey() {
  // The first key of the set signs; the others still verify and are published. The pointer reaches
  // into the set ProviderKeys returned, so use it within the request and do not keep it.
  const jwt::KeySet& keys = ProviderKeys();
  return keys.empty() ? nullptr : &keys.keys().front();
}

// What one token answer is built from. TokenHandler fills it by position in its three branches,
// and nearly all members are strings, so a member added or moved in between would compile and
// silently shift the values.
struct Grant {
  std::string client_id;
  std::string user_id;  // empty for client_credentials
  std::string email;
  std::string sid;
  std::string scope;
  std::string nonce;
  // Shared by all tokens that descend from one code, across refreshes, and sent as grant_id.
  // Revoking it ends them together; it is empty for client_credentials.
  std::string family;
  std::int64_t auth_time = 0;
  std::string refresh_scope = {};  // the grant's whole scope when this answer is narrower; empty: scope
};

struct UserClaims {
  db::User user;
  bool found = false;
};

// The lookup goes by address, the identity by id: when the address has passed to another account,
// the ids differ and no user is given. A failed database read also counts as no user.
std::optional<db::User> LoadUser(const std::string& email, const std::string& user_id) {
  if (!db::Mgr || email.empty()) return std::nullopt;
  base::Result<db::User> user = db::Mgr->GetUserByEmail(email);
  if (!user || resolvers::IdText(*user) != user_id) return std::nullopt;
  return *user;
}

// Fills both the ID token and the userinfo answer, so the two agree on what a scope reveals. Empty
// profile members are left out instead of being sent as empty text.
void AddScopeClaims(boost::json::object& out, const db::User& user, const std::vector<std::string>& scopes) {
  if (Contains(scopes, "email")) {
    out["email"] = user.Email;
    out["email_verified"] = user.EmailVerifiedAt > 0;
  }
  if (Contains(scopes, "profile")) {
    if (!user.FirstName.empty()) out["given_name"] = user.FirstName;
    if (!user.LastName.empty()) out["family_name"] = user.LastName;
    std::string name = user.FirstName;
    // The blank goes in when there is a first name: a last name "Lee" alone gives "Lee", without a
    // leading blank.
    if (!user.LastName.empty()) name += (name.empty() ? "" : " ") + user.LastName;
    if (!name.empty()) out["name"] = name;
    if (!user.Image.empty()) out["picture"] = user.Image;
    out["updated_at"] = user.UpdatedAt;
  }
}

// Whether the Keyvane session of a grant is still live.
bool SessionLive(const std::string& user_id, const std::string& sid, std::int64_t now) {
  // A client_credentials grant has no user and so no session that could end.
  if (user_id.empty()) return true;
  base::Result<std::optional<session::Session>> s = session::UseSession(user_id, sid, now);
  // A session that cannot be read counts as ended, so a failing store refuses tokens rather than
  // letting them pass.
  return s && s->has_value();
}

void Answer(http::Context& c, std::string_view grant_type, const Grant& grant, bool refresh_allowed,
            std::int64_t now) {
  // The steps depend on each other: the access token comes first because the ID token carries its
  // hash, and the refresh token is stored before anything is sent. Each exit reports one outcome
  // to telemetry under the caller's grant_type.
  const jwt::Key* key = SigningKey();
  if (key == nullptr) {
    telemetry::OAuthToken(grant_type, "server_error");
    return OAuthError(c, 503, "server_error", "no signing key is installed");
  }
  const std::string issuer = Issuer(c);
  const std::vector<std::string> scopes = Words(grant.scope);
  // Without a user the client itself is the subject. The user claims added below are left out in
  // that case, and UserinfoHandler tells the two kinds apart by the missing sid.
  boost::json::object access{{"iss", issuer},
                             {"sub", grant.user_id.empty() ? grant.client_id : grant.user_id},
                             {"aud", tokens::AccessAudience().empty() ? issuer : tokens::AccessAudience()},
                             {"client_id", grant.client_id},
                             {"scope", grant.scope},
                             {"iat", now},
                             {"exp", now + kAccessTokenSeconds},
                             {"jti", RandomText(16)}};
  if (!grant.user_id.empty()) {
    access["auth_time"] = grant.auth_time;
    access["sid"] = grant.sid;
    access["email"] = grant.email;
  }
  // VerifyAccessToken looks this up among the revocations, which is how ending a grant reaches
  // access tokens already handed out.
  if (!grant.family.empty()) access["grant_id"] = grant.family;
  base::Result<std::string> access_token = jwt::Sign(*key, access, "at+jwt");
  if (!access_token) {
    telemetry::OAuthToken(grant_type, "server_error");
    return OAuthError(c, 500, "server_error", "signing failed");
  }
  boost::json::object body{{"access_token", *access_token},
                           {"token_type", "Bearer"},
                           {"expires_in", kAccessTokenSeconds},
                           {"scope", grant.scope}};
  if (!grant.user_id.empty() && Contains(scopes, "openid")) {
    // Read afresh on each answer, so a refresh picks up changed names and fails once the account
    // is gone.
    std::optional<db::User> user = LoadUser(grant.email, grant.user_id);
    if (!user) {
      telemetry::OAuthToken(grant_type, "invalid_grant");
      return OAuthError(c, 400, "invalid_grant", "the user of this grant no longer exists");
    }
    // at_hash: the left half of the access token's hash under the ID token's
    // own hash (EdDSA with Ed25519: SHA-512).
    const std::string& alg = key->alg();
    // RS256 and ES256 fall through to 256 bits: a digest of 32 bytes, of which the first 16 make
    // 22 characters. EdDSA gives 64 bytes, and 32 of them make 43 characters.
    const int bits = alg.ends_with("384") ? 384 : (alg.ends_with("512") || alg == "EdDSA") ? 512 : 256;
    std::string digest = base::ShaDigest(bits, *access_token);
    boost::json::object id{
        {"iss", issuer},
        {"sub", grant.user_id},
        {"aud", grant.client_id},
        {"azp", grant.client_id},
        {"iat", now},
        {"exp", now + kIdTokenSeconds},
        {"auth_time", grant.auth_time},
        {"sid", grant.sid},
        {"at_hash", base::Base64UrlEncode(std::string_view(digest).substr(0, digest.size() / 2))},
        {"amr", boost::json::array{"pwd"}}};
    // A refresh answer has no nonce, since its Grant is made with an empty one.
    if (!grant.nonce.empty()) id["nonce"] = grant.nonce;
    AddScopeClaims(id, *user, scopes);
    base::Result<std::string> id_token = jwt::Sign(*key, id, "JWT");
    if (!id_token) {
      telemetry::OAuthToken(grant_type, "server_error");
      return OAuthError(c, 500, "server_error", "signing failed");
    }
    body["id_token"] = *id_token;
  }
  if (refresh_allowed && !grant.user_id.empty()) {
    std::string refresh = RandomText(32);
    // The table gets the hash, the client the token itself, so the stored rows cannot be presented
    // as tokens. Lookups have to hash the same way, with Sha256Hex and not S256.
    db::OAuthRefreshToken row{base::Sha256Hex(refresh),
                              grant.family,
                              grant.client_id,
                              grant.user_id,
                              grant.email,
                              grant.sid,
                              grant.refresh_scope.empty() ? grant.scope : grant.refresh_scope,
                              grant.auth_time,
                              now + kRefreshTokenSeconds,
                              false};
    // A refresh token that was not stored could not be redeemed later, so the whole answer fails
    // instead of handing one out.
    if (!db::AddRefreshToken(*db::Mgr, row)) {
      telemetry::OAuthToken(grant_type, "server_error");
      return OAuthError(c, 503, "server_error", "the grant cannot be stored");
    }
    body["refresh_token"] = refresh;
  }
  telemetry::OAuthToken(grant_type, "ok");
  NoStore(c);
  c.JSON(200, body);
}

// Ends a grant: its refresh tokens go, its access tokens introspect as inactive.
void RevokeFamily(const std::string& family, std::int64_t now) {
  // Grants of client_credentials have no family. An access token of this grant made up to now
  // expires by now + 3600 at the latest, so the mark stored below outlasts them all.
  if (family.empty() || !db::Mgr) return;
  (void)db::DeleteRefreshFamily(*db::Mgr, family);
  (void)db::AddRevoked(*db::Mgr, family, now + kAccessTokenSeconds, now);
}

// A verified access token of this provider.
struct AccessClaims {
  // The verified payload as it came, which IntrospectHandler sends on; the members below are
  // copies for the checks.
  boost::json::object payload;
  std::string jti, family, sub, client_id, scope, sid, email;
  std::int64_t exp = 0;
};

// Gives claims once the signature, issuer, expiry, revocations and session have all passed. Every
// failure gives nullopt without a reason, so callers answer alike for a forged, an expired and a
// revoked token.
std::optional<AccessClaims> VerifyAccessToken(std::string_view token, const std::string& issuer,
                                              std::int64_t now) {
  std::expected<jwt::Parsed, jwt::Error> parsed = jwt::Parse(token);
  if (!parsed) return std::nullopt;
  // ID tokens are signed with the same key but carry the type "JWT". Without this test one could
  // be presented as an access token.
  const boost::json::value* typ = parsed->header.if_contains("typ");
  if (typ == nullptr || !typ->is_string() || typ->get_string() != "at+jwt") return std::nullopt;
  jwt::RegisteredClaims registered;
  if (!registered.ReadFrom(parsed->payload)) return std::nullopt;
  if (jwt::Validate(*parsed, registered, ProviderKeys(), now)) return std::nullopt;
  // An exp of 0 stands for a token that names no expiry, which this provider does not issue.
  if (registered.iss != issuer || registered.exp == 0) return std::nullopt;
  AccessClaims claims;
  auto text = [&](std::string_view name) {
    const boost::json::value* v = parsed->payload.if_contains(name);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  claims.payload = parsed->payload;
  claims.jti = registered.jti;
  claims.sub = registered.sub;
  claims.exp = registered.exp;
  claims.family = text("grant_id");
  claims.client_id = text("client_id");
  claims.scope = text("scope");
  claims.sid = text("sid");
  claims.email = text("email");
  // The revocation lookup below needs a jti, and RevokeHandler compares the client_id, so a token
  // without either cannot be handled.
  if (claims.jti.empty() || claims.client_id.empty()) return std::nullopt;
  // Asks for the single token and its whole grant in one lookup. A client_credentials token has no
  // grant, so its jti fills both places.
  base::Result<bool> revoked =
      db::IsRevoked(*db::Mgr, claims.jti, claims.family.empty() ? claims.jti : claims.family);
  // If the revocations cannot be read, the token counts as revoked.
  if (!revoked || *revoked) return std::nullopt;
  // Tokens of users carry the sid, so signing out of Keyvane ends them before their expiry.
  if (!claims.sid.empty()) {
    if (!SessionLive(claims.sub, claims.sid, now)) return std::nullopt;
  }
  return claims;
}

// ---- Authorization ---------------------------------------------------------

struct AuthorizeRequest {
  // Filled in stages by ReadClientAndRedirect and ReadAuthorizeRequest. Once the former has
  // succeeded, redirect_uri is one the client registered, which RedirectError and IssueCode rely
  // on.
  db::OAuthClient client;
  std::string redirect_uri, state, scope, nonce, challenge, prompt, login_hint, login_ticket;
  // Absent and 0 differ: 0 asks for a sign-in made for this very request, absent sets no limit.
  std::optional<std::int64_t> max_age;
};

void RedirectError(http::Context& c, const AuthorizeRequest& r, std::string_view error,
                   std::string_view description) {
  // Call this after ReadClientAndRedirect has accepted the address, as it sends the browser there.
  // An absent state is dropped by WithParams.
  NoStore(c);
  c.Redirect(302, WithParams(r.redirect_uri, {{"error", std::string(error)},
                                              {"error_description", std::string(description)},
                                              {"state", r.state},
                                              {"iss", Issuer(c)}}));
}

// The /app page that signs the user in and sends the browser back to `back`.
std::string LoginPage(const http::Context& c, const std::string& back) {
  // The page gets its settings as base64 of a JSON object. The result is percent-encoded once
  // more, since base64 can contain "+", "/" and "=", and "+" would be read as a blank in a query.
  const std::string issuer = Issuer(c);
  boost::json::object state{{"keyvaneURL", issuer}, {"redirectURL", back}};
  return issuer + "/app?state=" + base::PercentEncode(base::Base64Encode(boost::json::serialize(state)));
}

// The authorize address again, with `ticket` in place of an earlier one.
std::string ReturnAddress(const http::Context& c, const std::string& ticket) {
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& [name, value] : c.QueryAll().pairs()) {
    // An earlier ticket has to go: two login_ticket parameters would be refused by Repeated when
    // the browser comes back.
    if (name != "login_ticket") params.emplace_back(name, value);
  }
  params.emplace_back("login_ticket", ticket);
  return WithParams(Issuer(c) + "/oauth2/authorize", params);
}

void IssueCode(http::Context& c, const AuthorizeRequest& r, const resolvers::Caller& caller,
               std::int64_t auth_time) {
  // The browser carries the code, the store keeps the entry under its S256 hash. TokenHandler has
  // to derive the key the same way to find it.
  const std::string code = RandomText(32);
  // Everything the token endpoint needs is fixed here, at the time the user was checked. The names
  // must match those TokenHandler reads, which throws on a missing one.
  boost::json::object entry{{"client_id", r.client.client_id},
                            {"redirect_uri", r.redirect_uri},
                            {"challenge", r.challenge},
                            {"nonce", r.nonce},
                            {"scope", r.scope},
                            {"user_id", caller.claims.id},
                            {"email", caller.claims.email},
                            {"sid", caller.claims.sid},
                            {"auth_time", auth_time}};
  if (auto ok = session::PutSingleUse(kCodes, S256(code), boost::json::serialize(entry), r.client.client_id);
      !ok) {
    return RedirectError(c, r, "temporarily_unavailable", "no code can be issued now, try again later");
  }
  NoStore(c);
  c.Redirect(302, WithParams(r.redirect_uri, {{"code", code}, {"state", r.state}, {"iss", Issuer(c)}}));
}

// Covers both quote characters as well, so the result fits in element text and in a quoted
// attribute, such as the ticket's value.
std::string Escape(std::string_view text) {
  std::string out;
  for (char ch : text) {
    switch (ch) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

// A scope without a text of its own is shown by name. The result may be a view of the argument, so
// it must not outlive it.
std::string_view ScopeText(std::string_view scope) {
  if (scope == "openid") return "Sign you in with your Keyvane account";
  if (scope == "email") return "See your email address";
  if (scope == "profile") return "See your name and picture";
  if (scope == "offline_access") return "Stay signed in while you are away";
  return scope;
}

// The form posts the ticket and the chosen button to ConsentHandler. The request itself is not in
// the page, just the ticket that stands for the stored copy. Client name and scope texts are
// escaped because they are not fixed markup.
void ConsentPage(http::Context& c, const AuthorizeRequest& r, const std::string& ticket) {
  std::string items;
  for (const std::string& scope : Words(r.scope)) items += "<li>" + Escape(ScopeText(scope)) + "</li>";
  std::string html =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1\"><title>Allow access</title><link rel=\"stylesheet\" "
      "href=\"/app/build/app.css\"></head><body><main class=\"card\"><h1>Allow " +
      Escape(r.client.name) + "?</h1><p>" + Escape(r.client.name) + " asks to:</p><ul>" + items +
      "</ul><form method=\"post\" action=\"/oauth2/consent\"><input type=\"hidden\" name=\"ticket\" "
      "value=\"" +
      Escape(ticket) +
      "\"><button type=\"submit\" name=\"decision\" value=\"allow\">Allow</button> <button type=\"submit\" "
      "name=\"decision\" value=\"deny\">Deny</button></form></main></body></html>";
  // With 'none' as the default no script runs here, and no other site can put the page in a frame,
  // so the choice is made on the page as shown. X-Frame-Options says so to browsers that do not
  // know frame-ancestors.
  c.SetHeader("Content-Security-Policy",
              "default-src 'none'; style-src 'self'; form-action 'self'; frame-ancestors 'none'");
  c.SetHeader("X-Frame-Options", "DENY");
  NoStore(c);
  c.Data(200, "text/html; charset=utf-8", std::move(html));
}

// What every authorization request checks before anything is sent back to
// the client: the client and the redirect URI. False after answering.
bool ReadClientAndRedirect(http::Context& c, const http::QueryValues& q, AuthorizeRequest& r) {
  const std::string client_id = q.Get("client_id").value_or("");
  std::optional<db::OAuthClient> client;
  // The length is bounded before the id reaches the database. Without a database the client stays
  // empty and the request ends as an unknown application.
  if (!client_id.empty() && client_id.size() <= 128 && db::Mgr) {
    base::Result<std::optional<db::OAuthClient>> found = db::GetOAuthClient(*db::Mgr, client_id);
    if (!found) {
      Page(c, 503, "Sign-in is unavailable", "The server cannot read its applications now. Try again later.",
           "server_error");
      return false;
    }
    client = std::move(*found);
  }
  if (!client) {
    // Problems up to here are shown on a page of this server, because without a confirmed client
    // there is no address to which an error could be sent.
    Page(c, 400, "This sign-in link cannot be used",
         "It names an application this server does not know. Go back to the application and tell its "
         "operator.",
         "invalid_client");
    return false;
  }
  r.redirect_uri = q.Get("redirect_uri").value_or("");
  // A client with a single registered address may leave the parameter out. One that is sent but
  // empty does not get this default and fails the comparison below.
  if (r.redirect_uri.empty() && client->redirect_uris.size() == 1 && !q.Has("redirect_uri")) {
    r.redirect_uri = client->redirect_uris.front();
  }
  // The comparison is exact, character by character. A repeated redirect_uri is refused here and
  // not left to Repeated, whose error already travels to the address in question.
  if (!Contains(client->redirect_uris, r.redirect_uri) || q.GetAll("redirect_uri").size() > 1) {
    Page(c, 400, "This sign-in link cannot be used",
         "It names a return address that is not registered for this application. Tell the application's "
         "operator.",
         "invalid_redirect_uri");
    return false;
  }
  r.client = std::move(*client);
  return true;
}

// Every parameter given at most once (RFC 6749 §3.1).
std::string Repeated(const http::QueryValues& q) {
  std::vector<std::string> seen;
  for (const auto& [name, value] : q.pairs()) {
    // Gives the first name seen a second time: "a=1&b=2&a=3" gives "a". An empty result means no
    // repeats.
    if (Contains(seen, name)) return name;
    seen.push_back(name);
  }
  return {};
}

// Goes on with an authorization request whose client, redirect URI and
// parameters have been checked: sign-in, consent, code.
void Continue(http::Context& c, const AuthorizeRequest& r, std::int64_t now) {
  const std::vector<std::string> prompts = Words(r.prompt);
  base::Result<resolvers::Caller> caller = resolvers::LiveCaller(c, now);
  std::optional<session::Session> live;
  // The token's claims do not tell when the session began, so the session itself is read. A caller
  // without a session id, or a session that cannot be read, leaves `live` empty and counts as not
  // signed in.
  if (caller && !caller->claims.sid.empty()) {
    base::Result<std::optional<session::Session>> s =
        session::UseSession(caller->claims.id, caller->claims.sid, now);
    if (s && *s) live = **s;
  }
  // max_age is compared with the session's age in seconds: created at 1000 and asked at 1300, a
  // max_age of 300 still passes, 299 does not.
  bool fresh_needed =
      !live || Contains(prompts, "login") || (r.max_age && now - live->created_at > *r.max_age);
  // Without this step, prompt=login and max_age=0 would loop, since they ask for a sign-in again
  // on return. Taking the ticket uses it up, so loading the same address again leads to a new
  // sign-in.
  if (live && fresh_needed && !r.login_ticket.empty()) {
    // Back from the hosted page: a session started since the sign-in was asked for will do.
    std::string asked = r.login_ticket.size() <= 100
                            ? session::TakeSingleUse(kLoginTickets, r.login_ticket, limits::ClientKeyOf(c))
                            : std::string();
    // The entry is the time written below when the ticket was made. Asked at 995 and signed in at
    // 1000, the session will do; one from 990 will not. The same second counts as fresh.
    if (!asked.empty() && live->created_at >= std::stoll(asked)) fresh_needed = false;
  }
  if (fresh_needed) {
    // prompt=none promises the client an answer without any page, so the missing sign-in is
    // reported instead of being shown.
    if (Contains(prompts, "none")) return RedirectError(c, r, "login_required", "the user is not signed in");
    const std::string ticket = RandomText(32);
    // The ticket stores when the sign-in was asked for, which is what the comparison above reads
    // on return.
    if (!session::PutSingleUse(kLoginTickets, ticket, std::to_string(now), limits::ClientKeyOf(c))) {
      return RedirectError(c, r, "temporarily_unavailable", "too many sign-ins in flight, try again later");
    }
    NoStore(c);
    return c.Redirect(302, LoginPage(c, ReturnAddress(c, ticket)));
  }
  // `live` is set here, as an empty one would have made fresh_needed true and no ticket could have
  // lifted it.
  const std::int64_t auth_time = live->created_at;
  if (r.client.require_consent) {
    // r.scope is sorted, so "openid email" and "email openid" ask for the same consent.
    base::Result<bool> given = db::HasConsent(*db::Mgr, caller->claims.id, r.client.client_id, r.scope);
    if (!given) return RedirectError(c, r, "temporarily_unavailable", "consent cannot be read now");
    // prompt=consent asks again even when consent is stored. ConsentHandler clears the prompt
    // before it comes back here, otherwise the page would return after every Allow.
    if (!*given || Contains(prompts, "consent")) {
      if (Contains(prompts, "none"))
        return RedirectError(c, r, "consent_required", "the user has not consented");
      const std::string ticket = RandomText(32);
      // The raw query is kept rather than the parsed request, so that ConsentHandler can put it
      // through the full check again. Session and user tie the page to the person it was shown to.
      boost::json::object entry{{"query", std::string(c.request().raw_query)},
                                {"sid", caller->claims.sid},
                                {"user_id", caller->claims.id}};
      if (!session::PutSingleUse(kConsentTickets, ticket, boost::json::serialize(entry), caller->claims.id)) {
        return RedirectError(c, r, "temporarily_unavailable", "consent cannot be asked now");
      }
      return ConsentPage(c, r, ticket);
    }
  }
  IssueCode(c, r, *caller, auth_time);
}

// Reads and checks an authorization request; false after answering.
bool ReadAuthorizeRequest(http::Context& c, const http::QueryValues& q, AuthorizeRequest& r) {
  // The order decides where errors go: up to here they are answered on a page, from here on they
  // are sent to the client's address.
  if (!ReadClientAndRedirect(c, q, r)) return false;
  // Read before the first use of `fail`, so that the client gets its state back with an error too.
  r.state = q.Get("state").value_or("");
  auto fail = [&](std::string_view error, std::string_view description) {
    RedirectError(c, r, error, description);
    return false;
  };
  if (std::string name = Repeated(q); !name.empty())
    return fail("invalid_request", name + " is given more than once");
  if (q.Has("request")) return fail("request_not_supported", "request objects are not supported");
  if (q.Has("request_uri")) return fail("request_uri_not_supported", "request_uri is not supported");
  const std::string response_type = q.Get("response_type").value_or("");
  if (response_type.empty()) return fail("invalid_request", "response_type is missing");
  if (response_type != "code")
    return fail("unsupported_response_type", "only response_type=code is supported");
  if (auto mode = q.Get("response_mode"); mode && *mode != "query") {
    return fail("invalid_request", "only response_mode=query is supported");
  }
  if (!Contains(r.client.grant_types, "authorization_code")) {
    return fail("unauthorized_client", "this client may not use the authorization code grant");
  }
  // A scope the client may not use refuses the request as a whole; it is not dropped in silence.
  std::vector<std::string> scopes = Words(q.Get("scope").value_or(""));
  if (scopes.empty()) return fail("invalid_scope", "scope is missing");
  for (const std::string& scope : scopes) {
    if (!Contains(r.client.scopes, scope))
      return fail("invalid_scope", "scope not allowed for this client: " + scope);
  }
  // Gives each set of scopes one spelling, for the consent lookup as well as for the code and the
  // tokens.
  std::sort(scopes.begin(), scopes.end());
  r.scope = JoinWords(scopes);
  r.challenge = q.Get("code_challenge").value_or("");
  // A challenge without a method means "plain", as PKCE defines it, and is then refused because
  // S256 is required. A method without a challenge enters the check too and fails on its length, 0
  // instead of 43.
  const std::string method = q.Get("code_challenge_method").value_or(r.challenge.empty() ? "" : "plain");
  if (!r.challenge.empty() || !method.empty()) {
    if (method != "S256") return fail("invalid_request", "code_challenge_method must be S256");
    // A SHA-256 digest has 32 bytes, which are 43 base64url characters without padding.
    bool shaped = r.challenge.size() == 43;
    for (char ch : r.challenge) {
      shaped = shaped && ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                          ch == '-' || ch == '_');
    }
    if (!shaped) return fail("invalid_request", "code_challenge is not a base64url SHA-256 digest");
  } else if (r.client.is_public) {
    return fail("invalid_request", "a public client must send a PKCE code_challenge (S256)");
  }
  r.nonce = q.Get("nonce").value_or("");
  if (r.nonce.size() > 512 || r.state.size() > 2048)
    return fail("invalid_request", "state or nonce is too long");
  r.prompt = q.Get("prompt").value_or("");
  const std::vector<std::string> prompts = Words(r.prompt);
  for (const std::string& p : prompts) {
    if (p != "none" && p != "login" && p != "consent" && p != "select_account") {
      return fail("invalid_request", "unsupported prompt: " + p);
    }
  }
  // "none" forbids any page and the other values ask for one, so together they cannot be met.
  if (Contains(prompts, "none") && prompts.size() > 1)
    return fail("invalid_request", "prompt=none stands alone");
  if (auto max_age = q.Get("max_age")) {
    // -1 marks text that is not a number, including an empty one. Twelve digits at most keep
    // std::stoll clear of overflow, and the digit test leaves no sign or blank.
    std::int64_t value = -1;
    if (!max_age->empty() && max_age->size() <= 12 &&
        std::all_of(max_age->begin(), max_age->end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      value = std::stoll(*max_age);
    }
    if (value < 0) return fail("invalid_request", "max_age must be a whole number of seconds");
    r.max_age = value;
  }
  r.login_hint = q.Get("login_hint").value_or("");
  r.login_ticket = q.Get("login_ticket").value_or("");
  return true;
}

}  // namespace

// The reference stays good on this thread until its next call here: the thread's own shared_ptr
// holds the set even when another thread installs a new one. Do not pass it to another thread.
// With a configured key pair the installed token keys are used instead, and provider_keys plays no
// part.
const jwt::KeySet& ProviderKeys() {
  if (tokens::SignsWithKeyPair()) return tokens::InstalledSigningKeys();
  thread_local std::shared_ptr<const jwt::KeySet> mine;
  std::lock_guard lock(key_mutex);
  mine = provider_keys;
  return *mine;
}

// The new set is built before the lock is taken, so it is held just for the swap. It replaces the
// old set, so tokens signed with a former key no longer verify.
void InstallProviderKey(jwt::Key key) {
  auto keys = std::make_shared<jwt::KeySet>(std::vector<jwt::Key>{std::move(key)});
  std::lock_guard lock(key_mutex);
  provider_keys = std::move(keys);
}

// Start-up work in a fixed order: the tables first, since clients and the key are stored in them.
// Failures end the process, with status 2 for a bad clients file and 1 for the database or the
// key. Without a database nothing is set up.
void InitProvider() {
  if (!db::Mgr) return;
  if (base::Status made = db::CreateOAuthTables(*db::Mgr); !made)
    base::Fatal(1, "Failed to create the OAuth tables: " + made.error().message());
  if (!constants::OAUTH_CLIENTS_FILE.empty()) {
    std::ifstream in(constants::OAUTH_CLIENTS_FILE);
    if (!in) base::Fatal(2, "OAUTH_CLIENTS_FILE cannot be read: " + constants::OAUTH_CLIENTS_FILE);
    std::stringstream text;
    text << in.rdbuf();
    // The whole file is parsed before the first client is stored, so a bad entry leaves the table
    // as it was.
    base::Result<std::vector<db::OAuthClient>> clients = ParseClientsFile(text.str());
    if (!clients) base::Fatal(2, "OAUTH_CLIENTS_FILE: " + clients.error().message());
    for (db::OAuthClient& client : *clients) {
      client.created_at = jwt::UnixNow();
      if (auto ok = db::PutOAuthClient(*db::Mgr, client); !ok) {
        base::Fatal(1, "Failed to store the clients of OAUTH_CLIENTS_FILE: " + ok.error().message());
      }
    }
    base::Log("OAuth clients read from OAUTH_CLIENTS_FILE:", std::to_string(clients->size()));
  }
  // A configured key pair signs the ID tokens as well, so no key of the provider's own is needed.
  if (tokens::SignsWithKeyPair()) return;
  base::Result<jwt::Key> fresh = jwt::Key::Generate("RS256");
  if (!fresh) base::Fatal(1, "Failed to make the ID token key: " + fresh.error().message());
  // The new key is an offer: when the table already holds one, that one comes back and the new one
  // is dropped. Restarts and servers sharing the database therefore sign with the same key.
  base::Result<std::string> pem = db::GetOrAddProviderKey(*db::Mgr, fresh->PrivatePem(), jwt::UnixNow());
  if (!pem) base::Fatal(1, "Failed to store the ID token key: " + pem.error().message());
  // Parses what the database returned, not `fresh`, as the two differ on every start but the
  // first.
  base::Result<jwt::Key> key = jwt::Key::FromPem("RS256", *pem);
  if (!key) base::Fatal(1, "The stored ID token key does not parse: " + key.error().message());
  InstallProviderKey(std::move(*key));
}

// Describes the endpoints from the same constants and keys the other handlers use. A change to
// what ReadAuthorizeRequest or TokenHandler accepts has to be repeated in the fixed lists here.
http::Handler DiscoveryHandler() {
  return [](http::Context& c) {
    const std::string issuer = Issuer(c);
    boost::json::array algs;
    for (const jwt::Key& key : ProviderKeys().keys()) {
      // Several keys may share an algorithm, which is listed once.
      if (std::find(algs.begin(), algs.end(), boost::json::value(key.alg())) == algs.end())
        algs.emplace_back(key.alg());
    }
    // Without a key the list would be empty; RS256 is the algorithm InitProvider makes its own key
    // for.
    if (algs.empty()) algs.push_back("RS256");
    boost::json::array scopes, grants;
    for (const std::string& s : kSupportedScopes) scopes.push_back(s.c_str());
    for (const std::string& g : kSupportedGrants) grants.push_back(g.c_str());
    boost::json::object doc{
        {"issuer", issuer},
        {"authorization_endpoint", issuer + "/oauth2/authorize"},
        {"token_endpoint", issuer + "/oauth2/token"},
        {"userinfo_endpoint", issuer + "/oauth2/userinfo"},
        {"jwks_uri", issuer + "/oauth2/jwks"},
        {"introspection_endpoint", issuer + "/oauth2/introspect"},
        {"revocation_endpoint", issuer + "/oauth2/revoke"},
        {"end_session_endpoint", issuer + "/oauth2/logout"},
        {"response_types_supported", {"code"}},
        {"response_modes_supported", {"query"}},
        {"grant_types_supported", grants},
        {"subject_types_supported", {"public"}},
        {"id_token_signing_alg_values_supported", algs},
        {"code_challenge_methods_supported", {"S256"}},
        {"scopes_supported", scopes},
        {"claims_supported",
         {"iss", "sub", "aud", "exp", "iat", "auth_time", "nonce", "sid", "at_hash", "amr", "azp", "email",
          "email_verified", "given_name", "family_name", "name", "picture", "updated_at"}},
        {"token_endpoint_auth_methods_supported", {"client_secret_basic", "client_secret_post", "none"}},
        {"introspection_endpoint_auth_methods_supported", {"client_secret_basic", "client_secret_post"}},
        {"revocation_endpoint_auth_methods_supported", {"client_secret_basic", "client_secret_post", "none"}},
        {"prompt_values_supported", {"none", "login", "consent"}},
        {"claims_parameter_supported", false},
        {"request_parameter_supported", false},
        {"request_uri_parameter_supported", false},
        {"authorization_response_iss_parameter_supported", true},
    };
    c.SetHeader("Cache-Control", "public, max-age=300");
    c.JSON(200, doc);
  };
}

http::Handler JwksHandler() {
  return [](http::Context& c) {
    // Clients may hold the key list for five minutes, so after a change of key some of them will
    // not know the new one for that long.
    c.SetHeader("Cache-Control", "public, max-age=300");
    c.Data(200, "application/json", boost::json::serialize(ProviderKeys().Jwks()));
  };
}

http::Handler AuthorizeHandler() {
  return [](http::Context& c) {
    const std::int64_t now = jwt::UnixNow();
    const http::QueryValues& q = c.QueryAll();
    AuthorizeRequest r;
    if (!ReadAuthorizeRequest(c, q, r)) return;
    Continue(c, r, now);
  };
}

// The answer to ConsentPage. The decision is taken from the form, while the request it applies to
// comes from the stored ticket, so the browser cannot alter the request between page and answer.
http::Handler ConsentHandler() {
  return [](http::Context& c) {
    const std::int64_t now = jwt::UnixNow();
    http::QueryValues form = http::ParseQuery(c.Body());
    const std::string ticket = form.Get("ticket").value_or("");
    base::Result<resolvers::Caller> caller = resolvers::LiveCaller(c, now);
    // A missing caller gives an empty entry, and `parsed` is then not an object. The condition
    // below stops at that test, before it reads caller's claims.
    std::string entry = ticket.empty() || ticket.size() > 100 || !caller
                            ? std::string()
                            : session::TakeSingleUse(kConsentTickets, ticket, caller->claims.id);
    boost::json::error_code ec;
    boost::json::value parsed = entry.empty() ? boost::json::value() : boost::json::parse(entry, ec);
    // A ticket made in another session of the same user does not count either. The members exist
    // because Continue writes them all.
    if (ec || !parsed.is_object() || parsed.at("sid") != boost::json::value(caller->claims.sid) ||
        parsed.at("user_id") != boost::json::value(caller->claims.id)) {
      return Page(c, 400, "This consent page has expired",
                  "Go back to the application and start the sign-in again.", "invalid_request");
    }
    const std::string query(parsed.at("query").get_string());
    http::QueryValues q = http::ParseQuery(query);
    // Continue copies the query of the current request into a new consent ticket, so the stored
    // one has to take the place of this POST's.
    c.request().raw_query = query;
    AuthorizeRequest r;
    // The full check runs again, as the client may have lost the address or a scope while the page
    // was open.
    if (!ReadAuthorizeRequest(c, q, r)) return;
    // Anything other than "allow" is a denial, a missing decision included.
    if (form.Get("decision").value_or("") != "allow") {
      return RedirectError(c, r, "access_denied", "the user denied the request");
    }
    if (!db::AddConsent(*db::Mgr, caller->claims.id, r.client.client_id, r.scope, now)) {
      return RedirectError(c, r, "temporarily_unavailable", "consent cannot be stored now");
    }
    // The ticket proves that sign-in was checked when the page was shown.
    r.prompt.clear();
    // Time spent on the page would otherwise count against max_age and demand another sign-in,
    // just as the prompt cleared above would bring the page back.
    r.max_age.reset();
    Continue(c, r, now);
  };
}

// The checks run from the request to the client to the grant: method, repeats, authentication,
// then whether this client may use this grant_type. The branches below can therefore rely on a
// known client and one of three grant types.
http::Handler TokenHandler() {
  return [](http::Context& c) {
    const std::int64_t now = jwt::UnixNow();
    const http::QueryValues form = http::ParseQuery(c.Body());
    std::string grant_type = form.Get("grant_type").value_or("");
    // The label keeps telemetry to four values; the text a client sends could otherwise create a
    // new one with each request.
    const std::string label = (grant_type == "authorization_code" || grant_type == "refresh_token" ||
                               grant_type == "client_credentials")
                                  ? grant_type
                                  : "other";
    auto fail = [&](int status, std::string_view error, std::string_view description) {
      telemetry::OAuthToken(label, error);
      OAuthError(c, status, error, description);
    };
    if (c.Method() != "POST") return fail(405, "invalid_request", "the token endpoint takes POST");
    if (std::string name = Repeated(form); !name.empty()) {
      return fail(400, "invalid_request", name + " is given more than once");
    }
    ClientAuth auth = AuthenticateClient(c, form, true);
    if (!auth.client) {
      telemetry::OAuthToken(label, auth.error);
      return ClientError(c, auth);
    }
    const db::OAuthClient& client = *auth.client;
    if (grant_type.empty()) return fail(400, "invalid_request", "grant_type is missing");
    if (label == "other") return fail(400, "unsupported_grant_type", "unsupported grant_type");
    if (!Contains(client.grant_types, grant_type)) {
      return fail(400, "unauthorized_client", "this client may not use " + grant_type);
    }
    // Decides whether a redeemed code also yields a refresh token.
    const bool refresh_allowed = Contains(client.grant_types, "refresh_token");

    if (grant_type == "authorization_code") {
      const std::string code = form.Get("code").value_or("");
      if (code.empty()) return fail(400, "invalid_request", "code is missing");
      // Codes have 43 characters, so longer text cannot be one and is not hashed or looked up.
      if (code.size() > 100) return fail(400, "invalid_grant", "the code is invalid, expired or used");
      const std::string key = S256(code);
      // Taking the code uses it up whatever follows: a wrong redirect_uri or verifier below costs
      // the client its code, and it cannot try again.
      std::string entry = session::TakeSingleUse(kCodes, key, client.client_id);
      if (entry.empty()) {
        // A second use: what the first one gave is revoked.
        std::string family = session::TakeSingleUse(kRedeemedCodes, key, client.client_id);
        if (!family.empty()) RevokeFamily(family, now);
        return fail(400, "invalid_grant", "the code is invalid, expired or used");
      }
      // No error code is passed, so a malformed entry would throw; IssueCode is what writes them.
      boost::json::object e = boost::json::parse(entry).as_object();
      auto text = [&](std::string_view name) { return std::string(e.at(name).as_string()); };
      // The new family is recorded under the used code just below, before the remaining checks, so
      // that a second use can find the grant to revoke.
      Grant grant{text("client_id"), text("user_id"), text("email"),  text("sid"),
                  text("scope"),     text("nonce"),   RandomText(16), e.at("auth_time").as_int64()};
      (void)session::PutSingleUse(kRedeemedCodes, key, grant.family, client.client_id);
      if (grant.client_id != client.client_id)
        return fail(400, "invalid_grant", "the code was issued to another client");
      // Compared as exact text, with a missing parameter counting as empty.
      if (form.Get("redirect_uri").value_or("") != text("redirect_uri")) {
        return fail(400, "invalid_grant", "redirect_uri differs from the authorization request's");
      }
      const std::string challenge = text("challenge");
      const std::optional<std::string> verifier = form.Get("code_verifier");
      // A verifier shows that the client meant to use PKCE, so its challenge was lost on the way
      // to the authorization endpoint. Passing over that would drop the protection unnoticed.
      if (challenge.empty() && verifier)
        return fail(400, "invalid_grant", "no code_challenge was sent for this code");
      if (!challenge.empty()) {
        if (!verifier) return fail(400, "invalid_grant", "code_verifier is missing");
        // PKCE allows verifiers of 43 to 128 characters. S256 repeats what the client did to make
        // its challenge, so both sides are 43 characters.
        if (verifier->size() < 43 || verifier->size() > 128 ||
            !base::ConstantTimeEqual(S256(*verifier), challenge)) {
          return fail(400, "invalid_grant", "code_verifier does not match the code_challenge");
        }
      }
      // The user may have signed out between the authorization and this request.
      if (!SessionLive(grant.user_id, grant.sid, now))
        return fail(400, "invalid_grant", "the session of this code has ended");
      // A refresh token goes to a client allowed to use one (offline_access or not).
      return Answer(c, grant_type, grant, refresh_allowed, now);
    }

    if (grant_type == "refresh_token") {
      const std::string token = form.Get("refresh_token").value_or("");
      if (token.empty()) return fail(400, "invalid_request", "refresh_token is missing");
      // The same limit as for codes: refresh tokens also have 43 characters.
      if (token.size() > 100) return fail(400, "invalid_grant", "the refresh token is invalid");
      std::vector<std::string> narrower;
      if (auto asked = form.Get("scope")) {
        // Checked before the token is used up: a refused scope costs the client nothing.
        narrower = Words(*asked);
        if (narrower.empty()) return fail(400, "invalid_scope", "scope is empty");
        // This read serves the scope check alone. A token that is unknown or belongs to another
        // client passes through to the common refusal below.
        base::Result<std::optional<db::OAuthRefreshToken>> row =
            db::GetRefreshToken(*db::Mgr, base::Sha256Hex(token));
        if (!row) return fail(503, "temporarily_unavailable", "the grant cannot be read now");
        if (*row && (*row)->client_id == client.client_id) {
          for (const std::string& s : narrower) {
            if (!Contains(Words((*row)->scope), s))
              return fail(400, "invalid_scope", "scope beyond the original grant");
          }
        }
        // Same order as in a stored grant, so a scope text does not depend on how the client
        // listed it.
        std::sort(narrower.begin(), narrower.end());
      }
      // Marks the token as used and tells in the same step what it was before, so the verdict
      // rests on this outcome and not on the earlier read.
      base::Result<db::RefreshUse> use = db::UseRefreshToken(*db::Mgr, base::Sha256Hex(token));
      if (!use) return fail(503, "temporarily_unavailable", "the grant cannot be read now");
      const db::OAuthRefreshToken& row = use->token;
      // Stands before the reuse test, so a token presented by a client it was not issued to does
      // not revoke the grant.
      if (use->outcome == db::RefreshUse::Outcome::kUnknown || row.client_id != client.client_id) {
        return fail(400, "invalid_grant", "the refresh token is invalid");
      }
      if (use->outcome == db::RefreshUse::Outcome::kReused) {
        // A rotated token presented again: someone holds a copy. The whole
        // grant ends, and the Keyvane session with it.
        RevokeFamily(row.family, now);
        (void)session::EndSession(row.user_id, row.sid, now);
        base::Log("refresh token reused: grant revoked for client",
                  base::LogEscaped(row.client_id, base::LogEscape::kControl));
        return fail(400, "invalid_grant", "the refresh token was already used; the grant is revoked");
      }
      // Comes after the reuse test, so an old token that was already used still ends its grant
      // even when it has expired as well.
      if (row.expires_at < now) return fail(400, "invalid_grant", "the refresh token has expired");
      // Family and auth_time carry over: the refreshed tokens stay in the same grant and tell when
      // the user really signed in.
      Grant grant{row.client_id, row.user_id, row.email, row.sid, row.scope, "", row.family, row.auth_time};
      if (!narrower.empty()) {
        // The refresh token keeps the grant's scope; only this answer is narrower.
        grant.refresh_scope = grant.scope;
        grant.scope = JoinWords(narrower);
      }
      if (!SessionLive(grant.user_id, grant.sid, now)) {
        RevokeFamily(row.family, now);
        return fail(400, "invalid_grant", "the session of this grant has ended");
      }
      // The client may use refresh tokens, or its grant_type would have been refused above, so a
      // successor is issued in place of the used token.
      return Answer(c, grant_type, grant, true, now);
    }

    // client_credentials
    if (client.is_public)
      return fail(400, "unauthorized_client", "a public client cannot use client_credentials");
    std::vector<std::string> scopes = Words(form.Get("scope").value_or(""));
    for (const std::string& s : scopes) {
      // openid needs a user and offline_access a refresh token, and this grant has neither.
      if (!Contains(client.scopes, s) || s == "openid" || s == "offline_access") {
        return fail(400, "invalid_scope", "scope not allowed for client_credentials: " + s);
      }
    }
    std::sort(scopes.begin(), scopes.end());
    // The empty user_id makes Answer name the client as subject and leave out the ID token; the
    // empty family means the token can be revoked by its jti alone.
    Grant grant{client.client_id, "", "", "", JoinWords(scopes), "", "", 0};
    Answer(c, grant_type, grant, false, now);
  };
}

// Gives the user's claims for an access token. They are read from the account at the time of the
// call, while the token contributes the subject and the scopes.
http::Handler UserinfoHandler() {
  return [](http::Context& c) {
    const std::int64_t now = jwt::UnixNow();
    std::string token;
    std::string_view header = c.GetHeader("Authorization");
    // The token may come in the header or, for a POST, in the form. One in the address is not
    // read, as addresses end up in logs and histories.
    if (header.size() > 7 && (header.substr(0, 7) == "Bearer " || header.substr(0, 7) == "bearer ")) {
      token = std::string(header.substr(7));
    } else if (c.Method() == "POST") {
      token = http::ParseQuery(c.Body()).Get("access_token").value_or("");
    }
    auto refuse = [&](std::string_view error, std::string_view description) {
      c.SetHeader("WWW-Authenticate", "Bearer error=\"" + std::string(error) + "\", error_description=\"" +
                                          std::string(description) + "\"");
      OAuthError(c, 401, error, description);
    };
    if (token.empty()) return refuse("invalid_request", "no access token");
    std::optional<AccessClaims> claims = VerifyAccessToken(token, Issuer(c), now);
    if (!claims) return refuse("invalid_token", "the access token is invalid, expired or revoked");
    std::vector<std::string> scopes = Words(claims->scope);
    // Tokens of client_credentials have no sid and no user behind them.
    if (!Contains(scopes, "openid") || claims->sid.empty()) {
      return refuse("insufficient_scope", "the access token was not issued for openid");
    }
    std::optional<db::User> user = LoadUser(claims->email, claims->sub);
    if (!user) return refuse("invalid_token", "the user of this token no longer exists");
    boost::json::object out{{"sub", claims->sub}};
    AddScopeClaims(out, *user, scopes);
    NoStore(c);
    c.JSON(200, out);
  };
}

// Tells a confidential client whether a token is good at this moment. The reasons for a bad one
// all end in the same {"active": false} with status 200, so the answer does not reveal which it
// was.
http::Handler IntrospectHandler() {
  return [](http::Context& c) {
    const std::int64_t now = jwt::UnixNow();
    const http::QueryValues form = http::ParseQuery(c.Body());
    ClientAuth auth = AuthenticateClient(c, form, false);
    if (!auth.client) return ClientError(c, auth);
    const std::string token = form.Get("token").value_or("");
    if (token.empty()) return OAuthError(c, 400, "invalid_request", "token is missing");
    NoStore(c);
    const std::string hint = form.Get("token_type_hint").value_or("");
    // Length tells the kinds apart: a refresh token has 43 characters, while a signed access token
    // is well over 100.
    if (hint != "refresh_token" && token.size() > 100) {
      if (std::optional<AccessClaims> claims = VerifyAccessToken(token, Issuer(c), now)) {
        boost::json::object out = claims->payload;
        // The address stays between the user and the token's client; the asking client may be
        // another one.
        out.erase("email");
        out["active"] = true;
        out["token_type"] = "Bearer";
        return c.JSON(200, out);
      }
    }
    if (token.size() <= 100) {
      base::Result<std::optional<db::OAuthRefreshToken>> row =
          db::GetRefreshToken(*db::Mgr, base::Sha256Hex(token));
      // The same boundary as in TokenHandler: a token is still good in the second it expires. A
      // used one is reported as inactive, but asking does not count as reuse.
      if (row && *row && !(*row)->used && (*row)->expires_at >= now) {
        const db::OAuthRefreshToken& r = **row;
        if (SessionLive(r.user_id, r.sid, now)) {
          return c.JSON(200, boost::json::object{{"active", true},
                                                 {"client_id", r.client_id},
                                                 {"sub", r.user_id},
                                                 {"scope", r.scope},
                                                 {"exp", r.expires_at},
                                                 {"iss", Issuer(c)},
                                                 {"token_type", "refresh_token"}});
        }
      }
    }
    c.JSON(200, boost::json::object{{"active", false}});
  };
}

// Here public clients are admitted, by client_id alone, so that they can give back their tokens as
// well.
http::Handler RevokeHandler() {
  return [](http::Context& c) {
    const std::int64_t now = jwt::UnixNow();
    const http::QueryValues form = http::ParseQuery(c.Body());
    ClientAuth auth = AuthenticateClient(c, form, true);
    if (!auth.client) return ClientError(c, auth);
    const std::string token = form.Get("token").value_or("");
    if (token.empty()) return OAuthError(c, 400, "invalid_request", "token is missing");
    NoStore(c);
    if (token.size() <= 100) {
      base::Result<std::optional<db::OAuthRefreshToken>> row =
          db::GetRefreshToken(*db::Mgr, base::Sha256Hex(token));
      // A refresh token takes its whole grant with it, including access tokens already issued. One
      // of another client is left alone, and the answer does not tell.
      if (row && *row && (*row)->client_id == auth.client->client_id) RevokeFamily((*row)->family, now);
    } else if (std::optional<AccessClaims> claims = VerifyAccessToken(token, Issuer(c), now)) {
      // An access token is revoked alone, so the grant's refresh token goes on working. The mark
      // is needed until the token's own expiry and no longer.
      if (claims->client_id == auth.client->client_id)
        (void)db::AddRevoked(*db::Mgr, claims->jti, claims->exp, now);
    }
    // RFC 7009 §2.2: 200 whether or not there was anything to revoke.
    c.Data(200, "application/json", "{}");
  };
}

// The page that asks a signed-in user to confirm a logout that came without
// an ID token of theirs (so that no other site can sign them out unasked).
void LogoutConfirmPage(http::Context& c, const std::string& ticket) {
  // The form posts the ticket back to the same path; LogoutHandler tells that answer from a first
  // request by the ticket and the method.
  std::string html =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1\"><title>Sign out</title><link rel=\"stylesheet\" "
      "href=\"/app/build/app.css\"></head><body><main class=\"card\"><h1>Sign out of Keyvane?</h1>"
      "<form method=\"post\" action=\"/oauth2/logout\"><input type=\"hidden\" name=\"ticket\" value=\"" +
      Escape(ticket) + "\"><button type=\"submit\">Sign out</button></form></main></body></html>";
  c.SetHeader("Content-Security-Policy",
              "default-src 'none'; style-src 'self'; form-action 'self'; frame-ancestors 'none'");
  c.SetHeader("X-Frame-Options", "DENY");
  NoStore(c);
  c.Data(200, "text/html; charset=utf-8", std::move(html));
}

void LoggedOut(http::Context& c, const std::string& target, const std::string& state) {
  // `target` must have been checked against the client's registered addresses by now, as the
  // browser is sent there. Without one, the person sees a page of this server.
  if (!target.empty()) {
    NoStore(c);
    return c.Redirect(302, WithParams(target, {{"state", state}}));
  }
  Page(c, 200, "You are signed out", "You can close this window.", "signed_out");
}

// Ends the Keyvane session on one of two grounds: an ID token that names the signed-in user, or
// the person's own answer on the confirmation page. The return address is checked before either,
// so it can travel in the ticket without another check.
http::Handler LogoutHandler() {
  return [](http::Context& c) {
    const std::int64_t now = jwt::UnixNow();
    const http::QueryValues form = FormOf(c);
    // An expired token is good enough to sign out with; otherwise the session and cookie of a user
    // who was away for a while could not be ended here.
    base::Result<resolvers::Caller> caller =
        resolvers::ReadAccessToken(c, now, resolvers::ExpiredToken::kAccept);
    const bool signed_in = caller && !caller->claims.sid.empty();
    // Call it when `signed_in` holds, since it reads the caller's claims.
    auto end_session = [&] {
      (void)session::EndSession(caller->claims.id, caller->claims.sid, now);
      cookies::DeleteCookie(c);
    };

    // The answer of the confirmation page.
    if (auto ticket = form.Get("ticket"); ticket && c.Method() == "POST") {
      // Without a signed-in caller the entry stays empty, and the condition below ends at
      // is_object before it touches the claims.
      std::string entry = signed_in && ticket->size() <= 100
                              ? session::TakeSingleUse(kLogoutTickets, *ticket, caller->claims.id)
                              : std::string();
      boost::json::error_code ec;
      boost::json::value parsed = entry.empty() ? boost::json::value() : boost::json::parse(entry, ec);
      // The page is tied to the session it was shown in: after signing out and in again, an old
      // page does not end the new session.
      if (ec || !parsed.is_object() || parsed.at("sid") != boost::json::value(caller->claims.sid)) {
        return Page(c, 400, "This sign-out page has expired",
                    "Go back to the application and sign out again.", "invalid_request");
      }
      end_session();
      return LoggedOut(c, std::string(parsed.at("target").get_string()),
                       std::string(parsed.at("state").get_string()));
    }

    std::string client_id = form.Get("client_id").value_or("");
    std::string hinted_sub;
    if (auto hint = form.Get("id_token_hint"); hint && !hint->empty()) {
      std::expected<jwt::Parsed, jwt::Error> parsed = jwt::Parse(*hint);
      jwt::RegisteredClaims registered;
      // Unlike the other places that read tokens, this one must accept an expired one, so expiry
      // is separated from the other errors below.
      bool ok = parsed && registered.ReadFrom(parsed->payload);
      if (ok) {
        std::optional<jwt::Error> error = jwt::Validate(*parsed, registered, ProviderKeys(), now);
        // An expired ID token still names its client and user.
        ok = (!error || error->Has(jwt::kExpired)) && registered.iss == Issuer(c);
      }
      if (!ok || (!client_id.empty() && client_id != registered.aud)) {
        return Page(c, 400, "This sign-out link cannot be used",
                    "It carries an ID token this server did not issue.", "invalid_request");
      }
      // From here on the token's audience is the client, which also lets a request without
      // client_id use a return address.
      client_id = registered.aud;
      hinted_sub = registered.sub;
    }
    const std::string target = form.Get("post_logout_redirect_uri").value_or("");
    const std::string state = form.Get("state").value_or("");
    // A return address needs a client to check it against, so one without client_id or ID token is
    // refused. A failed read of the client has the same effect.
    if (!target.empty()) {
      std::optional<db::OAuthClient> client;
      if (!client_id.empty() && client_id.size() <= 128) {
        base::Result<std::optional<db::OAuthClient>> found = db::GetOAuthClient(*db::Mgr, client_id);
        if (found) client = *found;
      }
      if (!client || !Contains(client->post_logout_redirect_uris, target)) {
        return Page(c, 400, "This sign-out link cannot be used",
                    "It names a return address that is not registered for this application.",
                    "invalid_post_logout_redirect_uri");
      }
    }
    // Nothing is left to end, so the request goes straight on to its target without a question.
    if (!signed_in) return LoggedOut(c, target, state);
    // An ID token of this very user: the application asks, no need to confirm.
    if (!hinted_sub.empty() && hinted_sub == caller->claims.id) {
      end_session();
      return LoggedOut(c, target, state);
    }
    const std::string ticket = RandomText(32);
    // Address and state wait in the entry, not in the page, so the answer to the page brings back
    // what was checked here.
    boost::json::object entry{{"sid", caller->claims.sid}, {"target", target}, {"state", state}};
    if (!session::PutSingleUse(kLogoutTickets, ticket, boost::json::serialize(entry), caller->claims.id)) {
      return Page(c, 429, "Too many sign-outs in flight", "Try again in a few minutes.",
                  "temporarily_unavailable");
    }
    LogoutConfirmPage(c, ticket);
  };
}

}  // namespace keyvane::oidc
