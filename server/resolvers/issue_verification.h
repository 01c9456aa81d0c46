// IssueVerification: the one way a mailed link comes to be. Sign-up,
// resendVerifyEmail, forgotPassword and an email change in updateProfile each
// make a verification token, store the address's verification request with it
// and then mail the link; the first two steps are this function, the mail is
// the caller's (its wording and its moment differ).
//
// Thread safety: safe for concurrent use; the store decides between
// simultaneous requests of one address (the later one replaces the earlier).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace keyvane::resolvers {

// Makes the verification token of `email` for `purpose` (a VerificationType
// text, stored as the request's identifier) and `host` (the Host header of the
// request asking for the mail) at `now`, then stores the request of `email`:
// that token, that identifier, expiring with the token at
// `now` + tokens::kVerificationTokenLifetimeSeconds. It replaces whatever
// request the address had, whose token then stops working. Returns the token,
// for the caller to mail once everything else it writes is written.
//
// `before_store`, when given, runs between the two steps: the caller's own
// writes that need the token to exist and must succeed before the request is
// stored (sign-up saves the account there, an email change ends the sessions).
//
// The first failure ends the call, nothing stored:
//  - the signing error (JWT_TYPE names no shared-secret method), logged as
//    "Error generating token" and the error; `before_store` does not run;
//  - the error of `before_store`;
//  - the store's error (AddVerification logs it).
base::Result<std::string> IssueVerification(std::string_view email, std::string_view purpose,
                                            std::string_view host, std::int64_t now,
                                            const std::function<base::Status()>& before_store = {});

}  // namespace keyvane::resolvers
