// The texts that clients read: GraphQL error messages and answers, the
// bodies of the HTTP errors, and the subjects and wording of the mails. Each
// is written here once and used by the code and the tests alike; clients may
// compare them exactly, so a text changes only together with what clients
// expect (some keep their historic spelling, "passowrd" and "atleast"
// included).
//
// Texts that the GraphQL runtime or the HTTP layer define themselves (syntax
// and validation errors, transport refusals) stay with them under platform/.
// The errors that describe a fault inside a module (a start-up setting that
// does not parse, a mail that could not be sent, bcrypt or the random source
// of the password hash failing) stay in their module: they are logged or
// passed on as they are, and no client is expected to compare them.
#pragma once

#include <string_view>

namespace keyvane::messages {

// --- Errors shared by several operations ---------------------------------

// A caller without a live session, an admin secret or a usable token.
inline constexpr std::string_view kUnauthorized = "unauthorized";
// DISABLE_BASIC_AUTHENTICATION is on: sign-up, login, reset and forgot-password.
inline constexpr std::string_view kBasicAuthDisabled = "basic authentication is disabled for this instance";
// A verification or reset token that no stored request holds or that does not verify.
inline constexpr std::string_view kInvalidToken = "invalid token";
// An address that is not one mailbox, as sign-up and updateProfile word it ...
inline constexpr std::string_view kInvalidEmailAddress = "invalid email address";
// ... and as forgotPassword and resendVerifyEmail word it.
inline constexpr std::string_view kInvalidEmail = "invalid email";
// No account has the address (login, forgotPassword).
inline constexpr std::string_view kUserNotFound = "user with this email not found";
// The session store refused a write or a delete.
inline constexpr std::string_view kSessionStoreUnavailable = "session store unavailable";
// The operating system's random source failed (session ids, OAuth states).
inline constexpr std::string_view kRandomSourceUnavailable = "random source unavailable";
// A password or mail operation refused by a rate limit.
inline constexpr std::string_view kTooManyAttempts = "too many attempts, try again later";
// Every password thread (or database connection) is busy and its wait queue is full.
inline constexpr std::string_view kServerBusy = "server is busy, try again";
// A password holding a NUL byte (bcrypt would ignore everything after it).
inline constexpr std::string_view kPasswordHasNul = "password must not contain a NUL character";
// A lookup that matched nothing.
inline constexpr std::string_view kRecordNotFound = "record not found";
// A database statement (or the wait for a connection) past its deadline.
inline constexpr std::string_view kStatementTimedOut = "database statement timed out";
// What a client reads of a failure inside the server (the database failed or
// timed out): the detail goes to the log only. GraphQL errors carry the code
// kInternalCode, the browser endpoints answer 500.
inline constexpr std::string_view kInternalError = "internal server error";
inline constexpr std::string_view kInternalCode = "INTERNAL";
// Fields longer than an account keeps.
inline constexpr std::string_view kFirstNameTooLong = "firstName is too long";
inline constexpr std::string_view kLastNameTooLong = "lastName is too long";
inline constexpr std::string_view kImageTooLong = "image is too long";
inline constexpr std::string_view kEmailTooLong = "email is too long";
// A new password shorter than PASSWORD_MIN_LENGTH: this text, the number, kPasswordTooShortEnd.
inline constexpr std::string_view kPasswordTooShortStart = "password must be at least ";
inline constexpr std::string_view kPasswordTooShortEnd = " characters";
// A new password longer than bcrypt reads.
inline constexpr std::string_view kPasswordTooLong = "password must be at most 72 bytes";
// The request context is absent from the resolver's context, or of another type.
inline constexpr std::string_view kNoRequestContext = "could not retrieve request context";
inline constexpr std::string_view kWrongRequestContext = "request context has wrong type";

// --- signup ----------------------------------------------------------------

inline constexpr std::string_view kSignupPasswordsDiffer = "passowrd and confirm password does not match";
inline constexpr std::string_view kAlreadySignedUp = "you have already signed up. Please login";
inline constexpr std::string_view kSignedUp = "Signed up successfully.";
// Also the answer of resendVerifyEmail.
inline constexpr std::string_view kVerificationMailSent =
    "Verification email has been sent. Please check your inbox";

// --- login -----------------------------------------------------------------

inline constexpr std::string_view kNotBasicAuthUser = "user has not signed up email & password";
inline constexpr std::string_view kEmailNotVerified = "email not verified";
inline constexpr std::string_view kInvalidPassword = "invalid password";
inline constexpr std::string_view kLoggedIn = "Logged in successfully";

// --- logout, token, sessions ----------------------------------------------

inline constexpr std::string_view kLoggedOut = "Logged out successfully";
inline constexpr std::string_view kTokenVerified = "Token verified";
inline constexpr std::string_view kSessionNotFound = "session not found";
inline constexpr std::string_view kOAuthClientNotFound = "OAuth client not found";
inline constexpr std::string_view kOAuthClientFromFile =
    "this OAuth client is set by OAUTH_CLIENTS_FILE and cannot be changed here";
inline constexpr std::string_view kOAuthClientDeleted = "OAuth client deleted";
inline constexpr std::string_view kSessionRevoked = "Session revoked";
inline constexpr std::string_view kInvalidUserId = "invalid user id";
inline constexpr std::string_view kSessionsRevoked = "Sessions revoked";
// Webhooks.
inline constexpr std::string_view kWebhookNotFound = "webhook not found";
inline constexpr std::string_view kWebhookDeleted = "Webhook deleted";
inline constexpr std::string_view kWebhookNoEvents = "events must name at least one event type";
inline constexpr std::string_view kWebhookUnknownEvent = "unknown event type: ";
inline constexpr std::string_view kWebhookURLTooLong = "url is longer than 2048 bytes";
inline constexpr std::string_view kInvalidLimit = "limit must be between 1 and 1000";
inline constexpr std::string_view kInvalidCursor = "invalid cursor";
inline constexpr std::string_view kSigningKeyRotated = "Signing key rotated";

// --- the administrator's users: pages and the lifecycle --------------------

inline constexpr std::string_view kUserBlocked = "user is blocked";
inline constexpr std::string_view kQueryTooLong = "query is too long";
inline constexpr std::string_view kNoSuchUser = "user not found";
inline constexpr std::string_view kPasswordOrInvite = "give a password or an invitation, not both";
inline constexpr std::string_view kBlockedUser = "User blocked";
inline constexpr std::string_view kUnblockedUser = "User unblocked";
inline constexpr std::string_view kDeletedUser = "User deleted";
inline constexpr std::string_view kDeletedAccount = "Account deleted";
inline constexpr std::string_view kPasswordRequired = "password is required";
// The end of "response too large" for a list that has a paged form.
inline constexpr std::string_view kPageWithUsersPage = "page with usersPage";
inline constexpr std::string_view kPageWithVerificationRequestsPage = "page with verificationRequestsPage";

// --- verifyEmail, resendVerifyEmail ---------------------------------------

inline constexpr std::string_view kEmailVerified = "Email verified successfully.";
inline constexpr std::string_view kVerificationRequestNotFound = "verification request not found";

// --- forgotPassword, resetPassword ----------------------------------------

inline constexpr std::string_view kResetMailSent =
    "Please check your inbox! We have sent a password reset link.";
inline constexpr std::string_view kResetPasswordsDiffer = "passwords don't match";
inline constexpr std::string_view kPasswordUpdated = "Password updated successfully.";

// --- updateProfile ---------------------------------------------------------

inline constexpr std::string_view kNothingToUpdate = "please enter atleast one param to update";
inline constexpr std::string_view kIncorrectOldPassword = "incorrect old password";
inline constexpr std::string_view kNewPasswordRequired = "new password is required";
inline constexpr std::string_view kConfirmPasswordRequired = "confirm password is required";
inline constexpr std::string_view kNewPasswordsDiffer = "password and confirm password does not match";
inline constexpr std::string_view kEmailTaken = "user with this email address already exists";
inline constexpr std::string_view kCurrentPasswordForEmail =
    "please enter your current password to change the email";
inline constexpr std::string_view kProfileUpdated = "Profile details updated successfully.";
// Follows kProfileUpdated directly (no space) when the address changed.
inline constexpr std::string_view kEmailChangeMailSent =
    "For the email change we have sent new verification email, please verify and continue";

// --- GraphQL endpoint -------------------------------------------------------

// A request carrying more than one of signup, login, resetPassword, updateProfile.
inline constexpr std::string_view kOnePasswordOperation =
    "only one password operation is allowed per request";

// --- Browser endpoints (HTTP error bodies) ---------------------------------

// 429 {"error": ...} from the browser endpoints' rate limit.
inline constexpr std::string_view kTooManyRequests = "too many requests";
// The hosted login page's "state" parameter (400 {"error": ...}).
inline constexpr std::string_view kInvalidState = "invalid state";
inline constexpr std::string_view kUndecodableState = "[unable to decode state] invalid state";
inline constexpr std::string_view kUnparsableState = "[unable to parse state] invalid state";
inline constexpr std::string_view kInvalidHostURL = "invalid host url";
// A redirect address refused by IsValidRedirectURL (login page, OAuth sign-in and callback).
inline constexpr std::string_view kInvalidRedirectURL = "invalid redirect url";
// OAuth sign-in: 422 {"message": ...} for a provider other than google and github.
inline constexpr std::string_view kUnknownOAuthProvider = "Invalid oauth provider";
// OAuth callback: 400 {"error": ...} for the same.
inline constexpr std::string_view kInvalidOAuthProvider = "invalid oauth provider";
inline constexpr std::string_view kInvalidOAuthState = "invalid oauth state";
inline constexpr std::string_view kProviderNotConfigured = "oauth provider is not configured";
// A provider profile that holds no address, or an address the provider does not vouch for.
inline constexpr std::string_view kProviderNoEmail = "oauth provider returned no email address";
inline constexpr std::string_view kProviderEmailNotVerified = "oauth provider email is not verified";
// Prefixes of a failed exchange with a provider; the cause follows.
inline constexpr std::string_view kInvalidGoogleCode = "invalid google exchange code: ";
inline constexpr std::string_view kInvalidGithubCode = "invalid github exchange code: ";
inline constexpr std::string_view kGithubRequestFailed = "error creating github user info request: ";
// "failed to read <provider> response body: <cause>".
inline constexpr std::string_view kReadFailedPrefix = "failed to read ";
inline constexpr std::string_view kReadFailedSuffix = " response body: ";

// --- Passkeys ---------------------------------------------------------------

inline constexpr std::string_view kPasskeyRegistered = "passkey registered";
inline constexpr std::string_view kPasskeyRenamed = "passkey renamed";
inline constexpr std::string_view kPasskeyDeleted = "passkey deleted";
inline constexpr std::string_view kPasskeyLoggedIn = "Logged in successfully with a passkey";
// A ceremony whose challenge was never given, was used already or is past its five minutes.
inline constexpr std::string_view kPasskeyChallengeUnknown = "passkey challenge expired or already used";
// An assertion made with a credential that no account holds.
inline constexpr std::string_view kPasskeyNotRegistered = "passkey not registered";
// A passkey whose signature counter went back (a copy of it may exist): it signs nobody in.
inline constexpr std::string_view kPasskeyDisabled = "passkey disabled: its signature counter went back";
// Two sign-ins with one passkey at the same moment: the later one is refused.
inline constexpr std::string_view kPasskeyUsedMeanwhile = "passkey used at the same time, try again";
// A registration of a credential that an account holds already.
inline constexpr std::string_view kPasskeyAlreadyRegistered = "passkey already registered";
inline constexpr std::string_view kTooManyPasskeys = "too many passkeys";
// beginPasskeyLogin with the address of an account that has no usable passkey.
inline constexpr std::string_view kNoPasskeys = "no passkey registered for this account";
// renamePasskey and deletePasskey with an id that names none of the caller's passkeys.
inline constexpr std::string_view kPasskeyNotFound = "passkey not found";
inline constexpr std::string_view kPasskeyNameEmpty = "name must not be empty";
inline constexpr std::string_view kPasskeyNameTooLong = "name is too long";

// --- Mails -----------------------------------------------------------------

inline constexpr std::string_view kVerificationMailSubject = "Please verify your email";
inline constexpr std::string_view kVerificationMailHeading =
    "Please verify your email by clicking on the link below ";
inline constexpr std::string_view kVerificationMailLink = "Click here to verify";
inline constexpr std::string_view kResetMailSubject = "Reset Password";
inline constexpr std::string_view kResetMailHeading = "Please use the link below to reset password ";
inline constexpr std::string_view kResetMailLink = "Reset Password";
// The notice to the old address after an address change.
inline constexpr std::string_view kEmailChangedMailSubject = "Your email address was changed";
inline constexpr std::string_view kEmailChangedMailHeading = "Your email address was changed";
// Followed by the new address, masked, and kEmailChangedMailTail.
inline constexpr std::string_view kEmailChangedMailText = "The email address of your account is now ";
inline constexpr std::string_view kEmailChangedMailTail =
    ". If you did not ask for this change, reset your password and contact support.";

// The notice after a change of the account's second factors: the subject
// and heading name the change, the text is the same for every one.
inline constexpr std::string_view kTotpEnabledMailSubject = "An authenticator app now protects your account";
inline constexpr std::string_view kTotpDisabledMailSubject =
    "The authenticator app of your account was removed";
inline constexpr std::string_view kFactorsResetMailSubject =
    "The second factors of your account were removed by an administrator";
inline constexpr std::string_view kRecoveryCodeUsedMailSubject = "A recovery code of your account was used";
inline constexpr std::string_view kFactorChangedMailText =
    "This change was made to the sign-in of your account. If you did not make it, reset your password and "
    "contact support.";

// Second factors.
inline constexpr std::string_view kMfaEnrolled = "scan the code with your authenticator app, then confirm";
inline constexpr std::string_view kMfaRequired = "a second factor is required";
inline constexpr std::string_view kTotpDisabled = "authenticator app removed";
inline constexpr std::string_view kMfaReset = "second factors removed";
inline constexpr std::string_view kTotpAlreadyEnabled = "an authenticator app is already enabled";
inline constexpr std::string_view kTotpNotEnrolled = "no authenticator app is being enrolled";
inline constexpr std::string_view kTotpNotEnabled = "no authenticator app is enabled";
inline constexpr std::string_view kInvalidMfaCode = "invalid code";
inline constexpr std::string_view kInvalidMfaToken = "invalid or expired mfa token";
inline constexpr std::string_view kMfaOneProof = "give exactly one of code, recoveryCode and passkey";
inline constexpr std::string_view kPasswordOrCodeRequired =
    "the current password or a current code is required";
inline constexpr std::string_view kMfaKeyMissing =
    "MFA_ENCRYPTION_KEY is not set: the database holds second factors, whose secrets cannot be read without "
    "it";

}  // namespace keyvane::messages
