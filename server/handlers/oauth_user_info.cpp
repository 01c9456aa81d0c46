/*
 * Turns an authorization code from Google or GitHub into a signed-in local user. The code is
 * exchanged for an access token, the token fetches JSON from the provider, and pure parsing
 * functions reduce that JSON to a small profile. Both provider paths require a verified address
 * before they meet in one shared routine, which looks the user up, builds the record, saves it,
 * records the proof and begins the session, in that order. Failures travel back as results, so a
 * step runs only after the ones before it succeeded. The configuration, the database manager and
 * the session store are process-wide objects shared by concurrent imports.
 */
#include "server/handlers/oauth_user_info.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "base/status_macros.h"
#include "http/context.h"
#include "jwt/jwt.h"
#include "server/constants/constants.h"
#include "server/constants/messages.h"
#include "server/db/db.h"
#include "server/resolvers/lower_case.h"
#include "server/resolvers/session_helpers.h"
#include "server/session/session.h"

namespace keyvane::handlers {
namespace {

namespace c = constants;

// A missing member and one holding an empty text read the same, so callers test only for empty.
// The map's transparent std::less<> lets find take the string_view without building a std::string.
std::string Member(const std::map<std::string, std::string, std::less<>>& profile, std::string_view name) {
  auto it = profile.find(name);
  return it == profile.end() ? std::string() : it->second;
}

// Whether `s` is empty once white space is trimmed from it: it holds only code
// points of Unicode's White_Space property (a byte that is no UTF-8 is none).
bool IsBlank(std::string_view s) {
  // Each entry is the UTF-8 form of one code point, two or three bytes long, so it is compared as
  // a prefix and not as a single char.
  static constexpr std::string_view kWideSpaces[] = {
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  while (!s.empty()) {
    if (std::string_view(" \t\n\v\f\r").find(s.front()) != std::string_view::npos) {
      s.remove_prefix(1);
      continue;
    }
    // For a no-break space followed by a tab, the first byte is no ASCII space, the two-byte entry
    // matches and is cut off, then the tab goes in the next round and the text is blank.
    auto wide = std::find_if(std::begin(kWideSpaces), std::end(kWideSpaces),
                             [s](std::string_view space) { return s.starts_with(space); });
    if (wide == std::end(kWideSpaces)) return false;
    s.remove_prefix(wide->size());
  }
  return true;
}

// Cuts at the space character alone and keeps empty parts: " Ada" gives "" and "Ada". The last
// part is added even when no space is found, so the result has at least one element, which
// GithubProfile relies on when it reads name[0].
std::vector<std::string> SplitAtBlanks(std::string_view s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = s.find(' ', start)) != std::string_view::npos; start = at + 1) {
    parts.emplace_back(s.substr(start, at - start));
  }
  parts.emplace_back(s.substr(start));
  return parts;
}

// The user-info answer's body, or the error that ends the import.
base::Result<std::string> Body(base::Result<oauth2::HttpResponse> response, std::string_view provider) {
  // Two failures are kept apart: here no answer came at all, and its error passes through
  // unchanged; below, an answer came but its body broke off, and the provider's name is put into
  // the message.
  if (!response) return base::Fail(response.error());
  if (!response->body_read) {
    return base::Fail(std::string(messages::kReadFailedPrefix) + std::string(provider) +
                      std::string(messages::kReadFailedSuffix) + response->body_read.error().message());
  }
  return std::move(response->body);
}

}  // namespace

oauth2::Config ClientConfig(const oauth::Config& config) {
  oauth2::AuthStyle style = oauth2::AuthStyle::kAutoDetect;
  // The two libraries have separate enums, so the style is mapped by name and not cast. Without a
  // default label the compiler can warn when an enumerator is added; a value outside the list
  // stays on auto-detect.
  switch (config.auth_style) {
    case oauth::AuthStyle::kAutoDetect: style = oauth2::AuthStyle::kAutoDetect; break;
    case oauth::AuthStyle::kInParams: style = oauth2::AuthStyle::kInParams; break;
    case oauth::AuthStyle::kInHeader: style = oauth2::AuthStyle::kInHeader; break;
  }
  return oauth2::Config{.client_id = config.client_id,
                        .client_secret = config.client_secret,
                        .redirect_url = config.redirect_url,
                        .auth_url = config.auth_url,
                        .token_url = config.token_url,
                        .auth_style = style,
                        .scopes = config.scopes};
}

oauth2::ClientOptions ClientOptions() {
  // With a version of "1.2" the agent reads "Keyvane/1.2"; with none, the slash is left out too.
  return oauth2::ClientOptions{
      .connect_timeout_seconds = c::OAUTH_CONNECT_TIMEOUT_SECONDS,
      .timeout_seconds = c::OAUTH_TIMEOUT_SECONDS,
      .user_agent = c::VERSION.empty() ? "Keyvane" : "Keyvane/" + c::VERSION,
  };
}

std::map<std::string, std::string, std::less<>> ReadProfile(std::string_view body) {
  std::map<std::string, std::string, std::less<>> profile;
  // The error_code overload reports malformed JSON in `ec` instead of throwing, so an HTML error
  // page ends as an empty map and not as an exception.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return profile;
  for (const auto& member : v.as_object()) {
    if (member.value().is_string())
      profile.emplace(std::string(member.key()), std::string(member.value().as_string()));
  }
  return profile;
}

ProviderProfile GoogleProfile(std::string_view body) {
  auto p = ReadProfile(body);
  return ProviderProfile{.email = Member(p, "email"),
                         .first_name = Member(p, "given_name"),
                         .last_name = Member(p, "family_name"),
                         .image = Member(p, "picture")};
}

// Parses the body a second time because ReadProfile drops booleans, and the flag is normally one.
// Absent, null, a number or any text other than exactly "true" counts as not verified.
bool GoogleEmailVerified(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return false;
  const boost::json::value* verified = v.as_object().if_contains("email_verified");
  if (!verified) return false;
  if (verified->is_bool()) return verified->as_bool();
  return verified->is_string() && verified->as_string() == "true";
}

std::string GithubPrimaryVerifiedEmail(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  // GitHub reports an error as an object with a "message", not as an array, so a refused request
  // ends here as "no address".
  if (ec || !v.is_array()) return "";
  for (const boost::json::value& entry : v.as_array()) {
    const boost::json::object* e = entry.if_object();
    if (!e) continue;
    const boost::json::value* email = e->if_contains("email");
    const boost::json::value* primary = e->if_contains("primary");
    const boost::json::value* verified = e->if_contains("verified");
    // Each pointer is tested before its type and each type before its value, so a member that is
    // absent or of another kind skips the entry. Unlike Google's flag, the text "true" is not
    // accepted here. The first entry that passes is taken.
    if (email && email->is_string() && primary && primary->is_bool() && primary->as_bool() && verified &&
        verified->is_bool() && verified->as_bool()) {
      return std::string(email->as_string());
    }
  }
  return "";
}

ProviderProfile GithubProfile(std::string_view body) {
  auto p = ReadProfile(body);
  ProviderProfile profile{
      .email = Member(p, "email"), .first_name = "", .last_name = "", .image = Member(p, "avatar_url")};
  // "Ada King Lovelace" gives three parts, of which the first two are used: first name "Ada", last
  // name "King".
  std::vector<std::string> name = SplitAtBlanks(Member(p, "name"));
  if (!IsBlank(name[0])) profile.first_name = name[0];
  if (name.size() > 1 && !IsBlank(name[1])) profile.last_name = name[1];
  return profile;
}

db::User BuildProviderUser(const ProviderProfile& profile, const std::optional<db::User>& existing,
                           enums::SignupMethod provider, std::int64_t now, bool address_proven) {
  const std::string method(enums::String(provider));
  db::User user;
  user.FirstName = profile.first_name;
  user.LastName = profile.last_name;
  user.Image = profile.image;
  user.Email = profile.email;
  // Overwrites the verification time in the new record only; the password rule further down must
  // therefore read the time from `existing`, not from `user`.
  user.EmailVerifiedAt = now;
  if (!existing) {
    user.SignupMethod = method;
    return user;
  }
  // "basic_auth" becomes "basic_auth,google" on the first Google sign-in; the next one finds
  // "google" in the text and leaves it as it is.
  user.SignupMethod = existing->SignupMethod.find(method) == std::string::npos
                          ? existing->SignupMethod + "," + method
                          : existing->SignupMethod;
  // A password set on an address nobody proved may be a squatter's: it goes.
  if (existing->EmailVerifiedAt > 0 && address_proven) user.Password = existing->Password;
  return user;
}

base::Result<std::string> SignInProviderUser(http::Context& ctx, const ProviderProfile& profile,
                                             enums::SignupMethod provider, std::int64_t now) {
  if (profile.email.empty()) return base::Fail(messages::kProviderNoEmail);
  // Matched and stored in lower case, as a sign-up stores it: "Bob@Example.com"
  // from the provider is the account of "bob@example.com".
  ProviderProfile lowered = profile;
  lowered.email = resolvers::LowerCaseEmail(profile.email);
  std::optional<db::User> existing;
  base::Result<db::User> found = db::Mgr->GetUserByEmail(lowered.email);
  // The second lookup runs only after a clean "not found" and only if lowering changed the
  // address; otherwise it would repeat the same query or hide a failed one.
  if (!found && found.error().IsNotFound() && lowered.email != profile.email) {
    // An account stored with the provider's capitals (before addresses were
    // lowered here) stays the account of this address; its row is moved to
    // the lower case below.
    found = db::Mgr->GetUserByEmail(profile.email);
  }
  if (found) {
    existing = std::move(*found);
  } else if (!found.error().IsNotFound()) {
    // Taking a failed lookup for a new user would overwrite the user's row.
    return base::Fail(found.error());
  }
  // A blocked account is neither signed in nor changed by its provider.
  if (existing && existing->Blocked) return base::Fail(messages::kUserBlocked);
  // Stays false for a new user, who has no password to keep. For an existing one a missing proof
  // is a normal answer meaning "not proven", while any other error ends the import before anything
  // is written.
  bool proven = false;
  if (existing) {
    base::Result<db::EmailProof> proof = db::Mgr->GetEmailProof(existing->ID);
    if (!proof && !proof.error().IsNotFound()) return base::Fail(proof.error());
    proven = proof && proof->Proves(*existing);
  }
  db::User user = BuildProviderUser(lowered, existing, provider, now, proven);
  // True just when BuildProviderUser dropped a password. The sessions must end before the save: if
  // ending them fails, the stored row still has its password and a retry comes through here again,
  // whereas after a save the retry would see no password and skip this step.
  if (existing && !existing->Password.empty() && user.Password.empty()) {
    // Whoever set that password may be signed in already: every session of
    // the account ends with it.
    KV_RETURN_IF_ERROR(session::EndUserSessions(resolvers::IdText(*existing), "", false, now));
  }
  const bool moves = existing && existing->Email != user.Email;
  if (moves) {
    user.ID = existing->ID;
    user.CreatedAt = existing->CreatedAt;
  }
  std::vector<audit::Event> events;
  // Only a first sign-in counts as a creation. The event is handed to the save call itself, not
  // written in a step of its own.
  if (!existing) {
    events.push_back(resolvers::AuditEvent(ctx, audit::kUserCreated, now, 0,
                                           audit::Detail({{"method", enums::String(provider)}})));
  }
  db::AlsoWrite also = audit::With(std::move(events));
  KV_ASSIGN_OR_RETURN(const db::User saved,
                      moves ? db::Mgr->UpdateUser(user, also) : db::Mgr->SaveUser(user, also));
  // The provider vouched for the address.
  KV_RETURN_IF_ERROR(
      db::Mgr->RecordEmailProof({saved.ID, saved.Email, now, std::string(enums::String(provider))}));
  // Comes last, so an error in the save or the proof leaves no session or cookie behind. It takes
  // `saved`, since `user` has ID 0 unless its row was moved.
  KV_ASSIGN_OR_RETURN(
      graph::model::AuthResponse begun,
      resolvers::BeginSignIn(ctx, saved, mfa::SignInOrigin::kProvider, now, enums::String(provider)));
  return begun.mfa_token.value_or("");
}

base::Result<std::string> processGoogleUserInfo(std::string_view code, http::Context& ctx) {
  const std::optional<oauth::Config>& config = oauth::OAuthProvider.GoogleConfig;
  if (!config) return base::Fail(messages::kProviderNotConfigured);
  base::Result<oauth2::Token> token = oauth2::Exchange(ClientConfig(*config), code, ClientOptions());
  if (!token) return base::Fail(std::string(messages::kInvalidGoogleCode) + token.error().message());
  KV_ASSIGN_OR_RETURN(const std::string body,
                      Body(oauth2::Client(*token, ClientOptions()).Get(c::GOOGLE_USER_INFO_URL), "google"));
  ProviderProfile profile = GoogleProfile(body);
  // The order decides the error: a body that is no profile has neither address nor flag and is
  // reported as having no address, not as unverified.
  if (profile.email.empty()) return base::Fail(messages::kProviderNoEmail);
  if (!GoogleEmailVerified(body)) return base::Fail(messages::kProviderEmailNotVerified);
  return SignInProviderUser(ctx, profile, enums::SignupMethod::kGoogle, jwt::UnixNow());
}

base::Result<std::string> processGithubUserInfo(std::string_view code, http::Context& ctx) {
  const std::optional<oauth::Config>& config = oauth::OAuthProvider.GithubConfig;
  if (!config) return base::Fail(messages::kProviderNotConfigured);
  base::Result<oauth2::Token> token = oauth2::Exchange(ClientConfig(*config), code, ClientOptions());
  if (!token) return base::Fail(std::string(messages::kInvalidGithubCode) + token.error().message());
  base::Result<oauth2::HttpRequest> request = oauth2::NewRequest("GET", c::GITHUB_USER_INFO_URL);
  if (!request) return base::Fail(std::string(messages::kGithubRequestFailed) + request.error().message());
  // The header is set by hand because GitHub's call uses the "token" scheme; the e-mails request
  // below copies the same headers.
  request->headers = {{"Authorization", "token " + token->access_token}};
  const oauth2::HttpClient client(ClientOptions());
  KV_ASSIGN_OR_RETURN(const std::string body, Body(client.Do(*request), "github"));
  ProviderProfile profile = GithubProfile(body);

  // The profile's "email" is whatever public address the user chose to show,
  // verified or not: the address comes from the e-mails endpoint instead.
  base::Result<oauth2::HttpRequest> emails_request = oauth2::NewRequest("GET", c::GITHUB_USER_EMAILS_URL);
  if (!emails_request)
    return base::Fail(std::string(messages::kGithubRequestFailed) + emails_request.error().message());
  emails_request->headers = request->headers;
  KV_ASSIGN_OR_RETURN(const std::string emails, Body(client.Do(*emails_request), "github"));
  // Replaces the profile's own address even when the result is empty, so the public one can never
  // reach the sign-in.
  profile.email = GithubPrimaryVerifiedEmail(emails);
  if (profile.email.empty()) return base::Fail(messages::kProviderEmailNotVerified);
  return SignInProviderUser(ctx, profile, enums::SignupMethod::kGithub, jwt::UnixNow());
}

}  // namespace keyvane::handlers
