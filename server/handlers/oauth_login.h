// GET "/oauth_login/:oauth_provider": the start of a sign-in with Google or
// GitHub.
#pragma once

#include "http/context.h"

namespace keyvane::handlers {

// Reads the query parameter "redirectURL" and the path parameter
// "oauth_provider" ("google" or "github", compared exactly). Answers, the
// first that applies:
//  - 400 {"error":"invalid redirect url"}: redirectURL empty or absent,
//    holding a control character (CR and LF would split the redirect's
//    header), or refused by IsValidRedirectURL (whatever the provider);
//  - 422 {"message":"Invalid oauth provider"}: another provider;
//  - 400 {"error":"oauth provider is not configured"}: its configuration is
//    absent from OAuthProvider;
//  - 400 {"error":"session store unavailable"}: the state could not be stored;
//  - 307 to the provider's authorization address (oauth2::AuthCodeURL) with
//    a new state "<uuid>___<redirectURL>", stored in the session store with
//    the provider's name as value.
// Nothing is stored unless the answer is the 307.
http::Handler OAuthLoginHandler();

}  // namespace keyvane::handlers
