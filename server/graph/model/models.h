// The GraphQL model records: one plain record per schema type, fields in the
// schema's order. A nullable field is an std::optional (absent = GraphQL null);
// a non-null String or ID is plain text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace keyvane::graph::model {

// The flags start as false, so one that the filling code leaves out reads as disabled.
struct Meta {
  std::string version;
  bool is_google_login_enabled = false;
  bool is_facebook_login_enabled = false;
  bool is_twitter_login_enabled = false;
  bool is_github_login_enabled = false;
  bool is_email_verification_enabled = false;
  bool is_basic_authentication_enabled = false;
};

// UserFromRecord sets every field but has_mfa. The id is the decimal text of the record's number:
// 42 becomes "42".
struct User {
  std::string id;
  std::string email;
  std::string signup_method;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  // An optional that holds 0 is not an absent one: 0 goes out as a number, only an empty optional
  // as null. The same goes for the two times below.
  std::optional<int64_t> email_verified_at;
  std::optional<std::string> image;
  std::optional<int64_t> created_at;
  std::optional<int64_t> updated_at;
  bool blocked = false;
  // Absent: looked up only when a query asks for hasMfa (binding::HasMfaOf).
  std::optional<bool> has_mfa;
};

struct VerificationRequest {
  std::string id;
  std::optional<std::string> identifier;
  std::optional<std::string> token;
  std::optional<std::string> email;
  std::optional<int64_t> expires;
  std::optional<int64_t> created_at;
  std::optional<int64_t> updated_at;
  std::optional<bool> delivered;  // null while the mail's fate is unknown
};

// An error with its reason. No field answers it (errors come in the answer's
// errors list); the schema declares it, so it is bound like every other type.
struct Error {
  std::string message;
  std::string reason;
};

// Only message is sure to be there. Nothing in the type ties the optional fields together, so a
// reader tests each one before using it.
struct AuthResponse {
  std::string message;
  std::optional<std::string> access_token;
  std::optional<int64_t> access_token_expires_at;
  std::optional<User> user;
  std::optional<bool> mfa_required;
  std::optional<std::string> mfa_token;
};

// None of the three can be null, so one left unfilled goes out as empty text.
struct TotpEnrollment {
  std::string secret;
  std::string uri;
  std::string qr_svg;
};

struct RecoveryCodes {
  std::vector<std::string> recovery_codes;
};

struct Response {
  std::string message;
};

// One of the caller's sessions; `current` is the one the request's token belongs to.
struct Session {
  std::string id;
  int64_t created_at = 0;
  int64_t last_used_at = 0;
  // Nullable here but plain text in AuditEvent, as is client_address: a missing value is null in a
  // session and empty text in an audit event.
  std::optional<std::string> user_agent;
  std::optional<std::string> client_address;
  bool current = false;
};

// Held by value in each page record below. Untouched, it reports no cursor and no further page.
struct PageInfo {
  std::optional<std::string> end_cursor;
  bool has_next_page = false;
};

// Only user_id and session_id can be null, so an event tied to no user or session can still be
// represented.
struct AuditEvent {
  std::string id;
  int64_t time = 0;
  std::string type;
  std::optional<std::string> user_id;
  std::string client_address;
  std::string user_agent;
  std::optional<std::string> session_id;
  std::string outcome;
  std::string detail;
};

struct AuditEventPage {
  std::vector<AuditEvent> events;
  PageInfo page_info;
};

struct Webhook {
  std::string id;
  std::string url;
  std::vector<std::string> events;
  // The one nullable field, so a webhook can be handed out without its secret.
  std::optional<std::string> secret;
  int64_t created_at = 0;
};

struct WebhookDelivery {
  std::string id;
  std::string event_id;
  std::string type;
  int64_t attempt = 0;
  int64_t time = 0;
  // Optional rather than 0, so a delivery without a status code stays distinct from one that has a
  // number.
  std::optional<int64_t> status_code;
  std::optional<std::string> error;
  // Two-valued, unlike VerificationRequest::delivered, which can also be null.
  bool delivered = false;
  int64_t duration_ms = 0;
};

struct WebhookDeliveryPage {
  std::vector<WebhookDelivery> deliveries;
  PageInfo page_info;
};

struct Passkey {
  std::string id;
  std::string name;
  int64_t created_at = 0;
  std::optional<int64_t> last_used_at;  // null before its first use
  std::vector<std::string> transports;
  bool disabled = false;
};

// The password and its confirmation travel as separate texts; the record does not compare them, so
// that falls to the code that consumes it.
struct SignUpInput {
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::string email;
  std::string password;
  std::string confirm_password;
  std::optional<std::string> image;
};

struct LoginInput {
  std::string email;
  std::string password;
};

struct VerifyEmailInput {
  std::string token;
};

struct ResendVerifyEmailInput {
  std::string email;
};

// Every field is optional, so an input that asks for nothing is representable. Present empty text
// differs from an absent field: image holding "" is a value, an empty optional is none. An omitted
// field and an explicit null cannot be told apart here, because an optional has a single empty
// state.
struct UpdateProfileInput {
  std::optional<std::string> old_password;
  std::optional<std::string> new_password;
  std::optional<std::string> confirm_new_password;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> image;
  std::optional<std::string> email;
};

struct ForgotPasswordInput {
  std::string email;
};

// Spelled as the schema spells it.
struct ResetPassowrdInput {
  std::string token;
  std::string password;
  std::string confirm_password;
};

// Both this id and the one in RevokeUserSessionsInput are plain text, so the compiler will not
// catch a session's id passed for a user's.
struct RevokeSessionInput {
  std::string id;
};

struct RevokeUserSessionsInput {
  std::string id;  // a user's id
};

struct CreateWebhookInput {
  std::string url;
  std::vector<std::string> events;
};

struct UpdateWebhookInput {
  std::string id;
  std::optional<std::string> url;
  // Three cases to keep apart: absent, present but empty, and present with entries. Test the
  // optional before looking at the list.
  std::optional<std::vector<std::string>> events;
};

struct DeleteWebhookInput {
  std::string id;
};

// With every field absent the input carries no filter, limit or cursor. The numbers are signed, so
// the type admits negative values, and a limit of 0 differs from no limit.
struct AuditEventsInput {
  std::optional<std::string> user_id;
  std::optional<std::string> type;
  std::optional<int64_t> since;
  std::optional<int64_t> until;
  std::optional<int64_t> limit;
  std::optional<std::string> after;
};

struct WebhookDeliveriesInput {
  std::string webhook_id;
  std::optional<int64_t> limit;
  std::optional<std::string> after;
};

struct UserPage {
  std::vector<User> users;
  PageInfo page_info;
  // Separate from users.size(), which counts just the entries carried in this record.
  int64_t total = 0;
};

struct VerificationRequestPage {
  std::vector<VerificationRequest> verification_requests;
  PageInfo page_info;
  int64_t total = 0;
};

struct UsersPageInput {
  std::optional<int64_t> limit;
  std::optional<std::string> after;
  std::optional<std::string> query;
  std::optional<std::string> order_by;  // a UserOrder value: "CREATED" or "EMAIL"
};

struct VerificationRequestsPageInput {
  std::optional<int64_t> limit;
  std::optional<std::string> after;
};

struct AdminCreateUserInput {
  std::string email;
  std::optional<std::string> password;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  // Testing the optional itself asks whether a value was given, not whether it is true: an
  // optional holding false still converts to true. Read the value with value_or or a dereference.
  // The same holds for invite.
  std::optional<bool> verified;
  std::optional<bool> invite;
};

struct AdminUpdateUserInput {
  std::string id;
  std::optional<std::string> email;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> image;
  std::optional<bool> verified;
};

struct UserIdInput {
  std::string id;
};

struct DeleteAccountInput {
  std::optional<std::string> password;
};

struct OAuthClient {
  std::string client_id;
  // Nullable, so a client can be represented without a secret; an absent one is not the same as
  // empty text.
  std::optional<std::string> client_secret;
  std::string name;
  std::vector<std::string> redirect_uris;
  std::vector<std::string> post_logout_redirect_uris;
  bool is_public = false;
  std::vector<std::string> scopes;
  std::vector<std::string> grant_types;
  bool require_consent = false;
  bool from_file = false;
  int64_t created_at = 0;
};

// Only the name and the redirect addresses are mandatory. In OAuthClient the remaining fields are
// plain values, so the code that creates the client has to settle what an absent one becomes.
struct CreateOAuthClientInput {
  std::string name;
  std::vector<std::string> redirect_uris;
  std::optional<std::vector<std::string>> post_logout_redirect_uris;
  std::optional<bool> is_public;
  std::optional<std::vector<std::string>> scopes;
  std::optional<std::vector<std::string>> grant_types;
  std::optional<bool> require_consent;
};

// client_id picks the client and is the only mandatory field. There is no is_public here, unlike
// in CreateOAuthClientInput, so an update cannot ask to change it.
struct UpdateOAuthClientInput {
  std::string client_id;
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> redirect_uris;
  std::optional<std::vector<std::string>> post_logout_redirect_uris;
  std::optional<std::vector<std::string>> scopes;
  std::optional<std::vector<std::string>> grant_types;
  std::optional<bool> require_consent;
};

struct DeleteOAuthClientInput {
  std::string client_id;
};

struct FinishPasskeyRegistrationInput {
  // JSON kept as text, so it still has to be parsed, and can fail to, after the GraphQL input has
  // been read.
  std::string credential;  // PublicKeyCredential.toJSON()
  std::optional<std::string> name;
};

struct BeginPasskeyLoginInput {
  std::optional<std::string> email;
};

struct FinishPasskeyLoginInput {
  std::string credential;  // PublicKeyCredential.toJSON()
};

struct RenamePasskeyInput {
  std::string id;
  std::string name;
};

struct DeletePasskeyInput {
  std::string id;
};

struct EnrollTotpInput {
  std::optional<std::string> password;
};

struct ConfirmTotpInput {
  std::string code;
};

// Both fields may be absent or both present; the type does not require either.
struct DisableTotpInput {
  std::optional<std::string> password;
  std::optional<std::string> code;
};

// Only mfa_token is mandatory. The type allows none, one or several of the three other fields, so
// the consumer decides how to treat each combination.
struct VerifyMfaInput {
  std::string mfa_token;
  std::optional<std::string> code;
  std::optional<std::string> recovery_code;
  std::optional<std::string> passkey;
};

struct AdminResetMfaInput {
  // Named user_id here, while UserIdInput calls its field id.
  std::string user_id;
};

}  // namespace keyvane::graph::model
