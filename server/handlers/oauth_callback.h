// GET "/oauth_callback/:oauth_provider": where Google or GitHub sends the
// browser back after a sign-in.
#pragma once

#include <string>
#include <string_view>

#include "http/context.h"

namespace keyvane::handlers {

// Logs "url:" and the path (never the query, which carries the code), reads
// the path parameter "oauth_provider" and the query parameters "state" and
// "code", logs "session state" and the state, then answers, the first that
// applies:
//  - 400 {"error":"invalid oauth state"}: the session store holds no state
//    entry under the state (an entry of another kind, such as a user's
//    session, does not count);
//  - 400 {"error":"session store unavailable"}: the entry cannot be removed;
//  - 400 {"error":"invalid redirect url"}: the state does not split into
//    exactly two parts at "___" (the parts are logged);
//  - 400 {"error":"invalid oauth provider"}: neither "google" nor "github";
//  - 400 {"error":<text>}: the import (processGoogleUserInfo,
//    processGithubUserInfo) failed;
//  - 307 to the redirect address of the state, with the session cookie; for
//    an account with a second factor without it, the address carrying
//    mfa_required=true and mfa_token (WithMfaToken) for verifyMfa.
// The state entry is removed before the split: a state serves one callback,
// even one that fails afterwards. The provider of the path is not compared
// with the name stored at sign-in.
http::Handler OAuthCallbackHandler();

// `url` with "mfa_required=true&mfa_token=<token>" added to its query (before
// a fragment). `token` is base64url.
std::string WithMfaToken(std::string_view url, std::string_view token);

}  // namespace keyvane::handlers
