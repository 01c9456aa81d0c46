// GET "/verify_email": the target of the link in the verification mail.
#pragma once

#include <string>
#include <string_view>

#include "http/context.h"

namespace keyvane::handlers {

// Reads the query parameter "token" and carries out the verification
// (resolvers::VerifyEmailToken: the address is marked verified, the user
// signed in with session entry and cookie, the request removed, so a link
// works once). Answers, the first that applies:
//  - 400 {"message":"invalid token"}: the token is absent or empty, no stored
//    request holds it, or it does not verify (signature, expiry);
//  - 400 {"message":<text>}: the user lookup failed ("record not found" when
//    nobody has the token's address), the verification time could not be
//    stored, or the session could not be opened ("session store
//    unavailable");
//  - 307 to VerifiedRedirectTarget of the token's host, with the session
//    cookie.
// Nothing is changed unless the answer is the 307 (a failed session write
// leaves the address verified and the link usable).
http::Handler VerifyEmailHandler();

// Where the browser goes once its address is verified: the root "/" of the
// listed origin that names the host of `token_host` (the Host header of the
// request that asked for the mail; links::ListedBaseFor, "*" names none), with
// that entry's scheme, host and port, otherwise of KEYVANE_URL's scheme and
// host, so that a forged Host header cannot turn the link into an open
// redirect nor choose its port. A bare-host entry takes KEYVANE_URL's scheme
// ("https" when it names none). With neither, the relative "/". Reads
// KEYVANE_URL under its lock; safe for concurrent use.
std::string VerifiedRedirectTarget(std::string_view token_host);

}  // namespace keyvane::handlers
