// The import of a provider's profile at the end of an OAuth sign-in: the
// authorization code is exchanged for the provider's access token, the
// profile is fetched, the local user with the same email address is found or
// created, the profile is saved into it, and that user is signed in exactly
// as a login does (session entry and session cookie).
//
// The email address is the only link between a provider account and a local
// user: a sign-in with the address of an existing user lands in that user,
// whatever way it signed up. The address counts as verified from then on; the
// password of an account whose address was never verified is discarded, since
// whoever chose it never proved the mailbox.
//
// Only an address the provider marks as verified proves the mailbox: Google's
// "email_verified" must be true, and from GitHub the address taken is the
// primary verified one of its e-mails endpoint (GITHUB_USER_EMAILS_URL),
// never the profile's "email" member. Otherwise messages::kProviderEmailNotVerified.
//
// Outgoing requests use OAUTH_CONNECT_TIMEOUT_SECONDS and OAUTH_TIMEOUT_SECONDS;
// the user-info endpoints are GOOGLE_USER_INFO_URL and GITHUB_USER_INFO_URL.
//
// Thread safety: imports run concurrently and hold no lock; SaveUser, which
// creates or overwrites by email address, keeps one row per address.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "oauth2/oauth2.h"
#include "server/db/user.h"
#include "server/enum/enums.h"
#include "server/oauth/oauth.h"

namespace http {
class Context;
}  // namespace http

namespace keyvane::handlers {

// Signs in the Google user whose authorization code is `code`. On success the
// session is stored and the session cookie set on `ctx`'s response. Errors,
// with nothing stored and no cookie set:
//  - messages::kProviderNotConfigured when GoogleConfig is absent;
//  - "invalid google exchange code: " and the exchange's error;
//  - the user-info request's error, unchanged, when no answer came;
//  - "failed to read google response body: " and the cause;
//  - the errors of the save and sign-in (SignInProviderUser).
// The user-info answer's status is not examined: an answer that is not a
// profile has no email and ends in messages::kProviderNoEmail; a profile whose
// "email_verified" is not true ends in messages::kProviderEmailNotVerified.
base::Result<std::string> processGoogleUserInfo(std::string_view code, http::Context& ctx);

// The same for GitHub: "invalid github exchange code: ", then the user API
// requested with "Authorization: token <access token>" (and no bearer
// transport); "error creating github user info request: " when
// GITHUB_USER_INFO_URL is no usable URL; "failed to read github response
// body: " for a broken answer. Then the e-mails endpoint, requested the same
// way: no answer gives its error, a broken one "failed to read github
// response body: ", and an answer without a primary verified address
// messages::kProviderEmailNotVerified.
base::Result<std::string> processGithubUserInfo(std::string_view code, http::Context& ctx);

// --- the steps, for tests ------------------------------------------------

// The top-level members of a JSON object with string values; members of
// other types (null included) are left out, so they read as empty. A body
// that is no JSON object gives an empty map.
std::map<std::string, std::string, std::less<>> ReadProfile(std::string_view body);

// What the import takes from a provider's profile.
struct ProviderProfile {
  std::string email;
  std::string first_name;
  std::string last_name;
  std::string image;
};

// Google's members: email, given_name, family_name, picture.
ProviderProfile GoogleProfile(std::string_view body);
// Whether Google's profile marks its address verified: "email_verified" is
// true (or the text "true", as some of Google's endpoints write it).
bool GoogleEmailVerified(std::string_view body);
// The primary verified address of GitHub's e-mails answer (a JSON array of
// objects with "email", "primary", "verified"); empty when there is none.
std::string GithubPrimaryVerifiedEmail(std::string_view body);
// GitHub's members: email, avatar_url, and name split at every blank: the
// first part is the first name and the second the last name, each kept (as
// split) only when it is not blank once trimmed; further parts are dropped.
ProviderProfile GithubProfile(std::string_view body);

// The record to save for `profile` signing in with `provider` (google or
// github) at `now`, given the user `existing` that holds its address, if any:
// names, image and address from the profile; verified at `now`; a new user
// gets the provider as its signup method and no password; an existing one
// keeps its password only when its address is verified and `address_proven`
// (db::EmailProof::Proves: a verification link or a provider proved it),
// and gets ",<provider>" appended to its signup method unless that already
// holds the provider's name. ID and times are left 0 for SaveUser to fill.
db::User BuildProviderUser(const ProviderProfile& profile, const std::optional<db::User>& existing,
                           enums::SignupMethod provider, std::int64_t now, bool address_proven);

// Finds the user by the profile's address in lower case (LowerCaseEmail; an
// account stored with the provider's own capitals is found by those and its
// row moved to the lower case with UpdateUser), saves BuildProviderUser's
// record with SaveUser, records the address as
// proven by the provider and signs the saved user in on `ctx`. When the
// record drops the existing user's password, every session of that user
// ends first. Errors, the first that applies: messages::kProviderNoEmail
// (nothing looked up); the lookup's error (of the user or its proof) when it
// is other than "record not found"; the session store's when the sessions
// cannot be ended; SaveUser's and RecordEmailProof's errors; the sign-in's
// ("session store unavailable", a signing error), with no session stored and
// no cookie set. For a user with a second factor nothing is signed in: the
// result is the token of the challenge (resolvers::BeginSignIn) that
// verifyMfa completes; it is empty when the user was signed in.
base::Result<std::string> SignInProviderUser(http::Context& ctx, const ProviderProfile& profile,
                                             enums::SignupMethod provider, std::int64_t now);

// The OAuth 2.0 client's view of a configuration built by InitOAuth.
oauth2::Config ClientConfig(const oauth::Config& config);

// The client options of every outgoing OAuth request (time-outs, user agent).
oauth2::ClientOptions ClientOptions();

}  // namespace keyvane::handlers
