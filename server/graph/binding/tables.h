// The binding of every object and input type of the schema
// (server/graph/schema.graphqls) to its model record: one table per type, one
// line per field (record.h says what a line may hold). A new field of a type
// is one line here; a new type is a table here and an entry in BoundObjects or
// BoundInputs at the end. The server refuses to start when a table and the
// schema disagree.
#pragma once

#include <string_view>

#include "server/graph/binding/record.h"
#include "server/graph/model/models.h"

namespace keyvane::graph::binding {

// --- object types ---------------------------------------------------------------

// User.hasMfa: the record's value, else mfa::HasSecondFactor of its id (a
// failed lookup is logged and answers false), so that only queries that ask
// for the field pay for it.
bool HasMfaOf(const model::User& user);

// kName and kFields together are what make a type satisfy Object, so that Answer hands it over as
// a record. With either missing, JsonOf would take it for a plain value and stop the build at its
// static_assert.
template <>
struct ObjectType<model::Meta> {
  using M = model::Meta;
  static constexpr std::string_view kName = "Meta";
  // ReadField compares names from the top: version matches on the first comparison,
  // isBasicAuthenticationEnabled on the seventh. ToJson writes its keys in the same order. If a
  // name were listed twice, its first line would answer in both ways of reading.
  static constexpr Field<M> kFields[] = {
      {"version", Get<&M::version>},
      {"isGoogleLoginEnabled", Get<&M::is_google_login_enabled>},
      {"isFacebookLoginEnabled", Get<&M::is_facebook_login_enabled>},
      {"isTwitterLoginEnabled", Get<&M::is_twitter_login_enabled>},
      {"isGithubLoginEnabled", Get<&M::is_github_login_enabled>},
      {"isEmailVerificationEnabled", Get<&M::is_email_verification_enabled>},
      {"isBasicAuthenticationEnabled", Get<&M::is_basic_authentication_enabled>},
  };
};

// The start-up check compares names only. A name paired with the wrong member still compiles and
// starts as long as that member's type is supported, so check each pair by eye when changing a
// line.
template <>
struct ObjectType<model::User> {
  using M = model::User;
  static constexpr std::string_view kName = "User";
  // hasMfa is the only line of these tables with a function getter. GetField accepts it because
  // HasMfaOf returns a bool; a function returning a record would fail its static_assert, since
  // there would be no member of the parent to share.
  static constexpr Field<M> kFields[] = {
      {"id", Get<&M::id>},
      {"email", Get<&M::email>},
      {"signupMethod", Get<&M::signup_method>},
      {"firstName", Get<&M::first_name>},
      {"lastName", Get<&M::last_name>},
      {"emailVerifiedAt", Get<&M::email_verified_at>},
      {"image", Get<&M::image>},
      {"createdAt", Get<&M::created_at>},
      {"updatedAt", Get<&M::updated_at>},
      {"blocked", Get<&M::blocked>},
      {"hasMfa", Get<&HasMfaOf>},
  };
};

// As an element of a list, a request has all eight lines read into JSON, token included, before
// the runtime picks the fields that the query selected.
template <>
struct ObjectType<model::VerificationRequest> {
  using M = model::VerificationRequest;
  static constexpr std::string_view kName = "VerificationRequest";
  static constexpr Field<M> kFields[] = {
      {"id", Get<&M::id>},
      {"identifier", Get<&M::identifier>},
      {"token", Get<&M::token>},
      {"email", Get<&M::email>},
      {"expires", Get<&M::expires>},
      {"createdAt", Get<&M::created_at>},
      {"updatedAt", Get<&M::updated_at>},
      {"delivered", Get<&M::delivered>},
  };
};

// Not to be confused with base::Error, which a failed Result carries and ToFieldError turns into
// an entry of "errors". A record of this type is ordinary data in the answer.
template <>
struct ObjectType<model::Error> {
  using M = model::Error;
  static constexpr std::string_view kName = "Error";
  static constexpr Field<M> kFields[] = {
      {"message", Get<&M::message>},
      {"reason", Get<&M::reason>},
  };
};

// An absent user answers null. A present one is not copied: FieldOf makes a shared_ptr that points
// at the user but shares ownership of the whole AuthResponse, which so stays alive as long as the
// user is being read.
template <>
struct ObjectType<model::AuthResponse> {
  using M = model::AuthResponse;
  static constexpr std::string_view kName = "AuthResponse";
  // For { token { user { firstName } } }, user is found on the fourth line here and firstName on
  // the fourth line of the User table. The other getters do not run, so HasMfaOf is not called.
  static constexpr Field<M> kFields[] = {
      {"message", Get<&M::message>},
      {"accessToken", Get<&M::access_token>},
      {"accessTokenExpiresAt", Get<&M::access_token_expires_at>},
      {"user", Get<&M::user>},
      {"mfaRequired", Get<&M::mfa_required>},
      {"mfaToken", Get<&M::mfa_token>},
  };
};

// The table withholds nothing: a query that selects secret, uri or qrSvg gets what the record
// holds. What a caller may see is decided by the function that fills the record.
template <>
struct ObjectType<model::TotpEnrollment> {
  using M = model::TotpEnrollment;
  static constexpr std::string_view kName = "TotpEnrollment";
  static constexpr Field<M> kFields[] = {
      {"secret", Get<&M::secret>},
      {"uri", Get<&M::uri>},
      {"qrSvg", Get<&M::qr_svg>},
  };
};

// Even a type with a single field needs its own table, because the runtime reads the fields of a
// record only through the kRecordType made from it.
template <>
struct ObjectType<model::RecoveryCodes> {
  using M = model::RecoveryCodes;
  static constexpr std::string_view kName = "RecoveryCodes";
  static constexpr Field<M> kFields[] = {{"recoveryCodes", Get<&M::recovery_codes>}};
};

// What updateProfile and rotateSigningKey answer with, among others; a line added here becomes
// selectable on each root field that returns a Response.
template <>
struct ObjectType<model::Response> {
  using M = model::Response;
  static constexpr std::string_view kName = "Response";
  static constexpr Field<M> kFields[] = {
      {"message", Get<&M::message>},
  };
};

// The sessions root field returns a list, so ToJson writes every line of each session. One without
// a user agent therefore carries "userAgent":null rather than lacking the key.
template <>
struct ObjectType<model::Session> {
  using M = model::Session;
  static constexpr std::string_view kName = "Session";
  static constexpr Field<M> kFields[] = {
      {"id", Get<&M::id>},
      {"createdAt", Get<&M::created_at>},
      {"lastUsedAt", Get<&M::last_used_at>},
      {"userAgent", Get<&M::user_agent>},
      {"clientAddress", Get<&M::client_address>},
      {"current", Get<&M::current>},
  };
};

// A new member of model::Passkey stays invisible to clients until it has both a line here and a
// field in the schema. With only the line, the start-up error says that the binding names no
// schema field.
template <>
struct ObjectType<model::Passkey> {
  using M = model::Passkey;
  static constexpr std::string_view kName = "Passkey";
  static constexpr Field<M> kFields[] = {
      {"id", Get<&M::id>},
      {"name", Get<&M::name>},
      {"createdAt", Get<&M::created_at>},
      {"lastUsedAt", Get<&M::last_used_at>},
      {"transports", Get<&M::transports>},
      {"disabled", Get<&M::disabled>},
  };
};

// --- input types ----------------------------------------------------------------

template <>
struct InputType<model::SignUpInput> {
  using M = model::SignUpInput;
  // FromJson finds the table through the C++ type that the resolver's function takes, not through
  // this name. The name is for the start-up check, which matches it against the input types of the
  // schema.
  static constexpr std::string_view kName = "SignUpInput";
  // FromJson walks these lines, not the keys of the request, and calls a setter only when its key
  // is there. A member whose key is missing keeps the value it has in a freshly initialised
  // SignUpInput.
  static constexpr InputField<M> kFields[] = {
      {"firstName", Set<&M::first_name>},
      {"lastName", Set<&M::last_name>},
      {"email", Set<&M::email>},
      {"password", Set<&M::password>},
      {"confirmPassword", Set<&M::confirm_password>},
      {"image", Set<&M::image>},
  };
};

// Both texts are stored exactly as sent: ReadInto neither trims them nor changes their case.
template <>
struct InputType<model::LoginInput> {
  using M = model::LoginInput;
  static constexpr std::string_view kName = "LoginInput";
  static constexpr InputField<M> kFields[] = {{"email", Set<&M::email>}, {"password", Set<&M::password>}};
};

// ReadInto stores a value only when its JSON kind fits the member and otherwise leaves the member
// as it was, without an error. It relies on the runtime having coerced the argument first.
template <>
struct InputType<model::VerifyEmailInput> {
  using M = model::VerifyEmailInput;
  static constexpr std::string_view kName = "VerifyEmailInput";
  static constexpr InputField<M> kFields[] = {{"token", Set<&M::token>}};
};

// ForgotPasswordInput and BeginPasskeyLoginInput have the same single line, but the tables cannot
// be shared: Set<&M::email> is a function taking this very record type and does not fit the
// InputField of another.
template <>
struct InputType<model::ResendVerifyEmailInput> {
  using M = model::ResendVerifyEmailInput;
  static constexpr std::string_view kName = "ResendVerifyEmailInput";
  static constexpr InputField<M> kFields[] = {{"email", Set<&M::email>}};
};

template <>
struct InputType<model::UpdateProfileInput> {
  using M = model::UpdateProfileInput;
  static constexpr std::string_view kName = "UpdateProfileInput";
  // For an optional member, null and a missing key come to the same: it stays unset. Empty text
  // does set it. So {firstName: "", image: null} yields a first_name of "" and neither image nor
  // last_name, and the resolver cannot tell that image was sent as null.
  static constexpr InputField<M> kFields[] = {
      {"oldPassword", Set<&M::old_password>},
      {"newPassword", Set<&M::new_password>},
      {"confirmNewPassword", Set<&M::confirm_new_password>},
      {"firstName", Set<&M::first_name>},
      {"lastName", Set<&M::last_name>},
      {"image", Set<&M::image>},
      {"email", Set<&M::email>},
  };
};

template <>
struct InputType<model::ForgotPasswordInput> {
  using M = model::ForgotPasswordInput;
  static constexpr std::string_view kName = "ForgotPasswordInput";
  static constexpr InputField<M> kFields[] = {{"email", Set<&M::email>}};
};

template <>
struct InputType<model::ResetPassowrdInput> {
  using M = model::ResetPassowrdInput;
  static constexpr std::string_view kName = "ResetPassowrdInput";
  // password and confirmPassword are stored independently; no setter compares them, as each sees
  // only its own value and the record.
  static constexpr InputField<M> kFields[] = {
      {"token", Set<&M::token>},
      {"password", Set<&M::password>},
      {"confirmPassword", Set<&M::confirm_password>},
  };
};

template <>
struct InputType<model::RevokeSessionInput> {
  using M = model::RevokeSessionInput;
  static constexpr std::string_view kName = "RevokeSessionInput";
  static constexpr InputField<M> kFields[] = {{"id", Set<&M::id>}};
};

// Has the same shape as RevokeSessionInput but is a separate C++ type, so a function written for
// one cannot be bound with the input of the other by mistake.
template <>
struct InputType<model::RevokeUserSessionsInput> {
  using M = model::RevokeUserSessionsInput;
  static constexpr std::string_view kName = "RevokeUserSessionsInput";
  static constexpr InputField<M> kFields[] = {{"id", Set<&M::id>}};
};

template <>
struct ObjectType<model::AuditEvent> {
  using M = model::AuditEvent;
  static constexpr std::string_view kName = "AuditEvent";
  static constexpr Field<M> kFields[] = {
      {"id", Get<&M::id>},
      {"time", Get<&M::time>},
      {"type", Get<&M::type>},
      {"userID", Get<&M::user_id>},
      {"clientAddress", Get<&M::client_address>},
      {"userAgent", Get<&M::user_agent>},
      {"sessionID", Get<&M::session_id>},
      {"outcome", Get<&M::outcome>},
      {"detail", Get<&M::detail>},
  };
};

// The list of events is built as JSON in full, all nine fields of each event, even when a query
// selects only their id.
template <>
struct ObjectType<model::AuditEventPage> {
  using M = model::AuditEventPage;
  static constexpr std::string_view kName = "AuditEventPage";
  static constexpr Field<M> kFields[] = {
      {"events", Get<&M::events>},
      {"pageInfo", Get<&M::page_info>},
  };
};

// Values are answered as the record holds them: JsonOf keeps the order of a list and removes no
// duplicates.
template <>
struct ObjectType<model::Webhook> {
  using M = model::Webhook;
  static constexpr std::string_view kName = "Webhook";
  static constexpr Field<M> kFields[] = {
      {"id", Get<&M::id>},
      {"url", Get<&M::url>},
      {"events", Get<&M::events>},
      {"secret", Get<&M::secret>},
      {"createdAt", Get<&M::created_at>},
  };
};

template <>
struct ObjectType<model::WebhookDelivery> {
  using M = model::WebhookDelivery;
  static constexpr std::string_view kName = "WebhookDelivery";
  // The lines read across and then down: eventID is the second, attempt the fourth and durationMs
  // the ninth, and ToJson writes the keys in that order.
  static constexpr Field<M> kFields[] = {
      {"id", Get<&M::id>},           {"eventID", Get<&M::event_id>},    {"type", Get<&M::type>},
      {"attempt", Get<&M::attempt>}, {"time", Get<&M::time>},           {"statusCode", Get<&M::status_code>},
      {"error", Get<&M::error>},     {"delivered", Get<&M::delivered>}, {"durationMs", Get<&M::duration_ms>},
  };
};

// The pageInfo lines of all four page types lead here, so a field added to or removed from this
// table changes each of those pages.
template <>
struct ObjectType<model::PageInfo> {
  using M = model::PageInfo;
  static constexpr std::string_view kName = "PageInfo";
  static constexpr Field<M> kFields[] = {
      {"endCursor", Get<&M::end_cursor>},
      {"hasNextPage", Get<&M::has_next_page>},
  };
};

// Returned as a record, a page is read only where the query asks: { pageInfo { hasNextPage } }
// does not run the getter of deliveries, so no JSON is built for them.
template <>
struct ObjectType<model::WebhookDeliveryPage> {
  using M = model::WebhookDeliveryPage;
  static constexpr std::string_view kName = "WebhookDeliveryPage";
  static constexpr Field<M> kFields[] = {
      {"deliveries", Get<&M::deliveries>},
      {"pageInfo", Get<&M::page_info>},
  };
};

template <>
struct InputType<model::CreateWebhookInput> {
  using M = model::CreateWebhookInput;
  static constexpr std::string_view kName = "CreateWebhookInput";
  // A list is read element by element and appended in the order sent, with duplicates kept.
  static constexpr InputField<M> kFields[] = {{"url", Set<&M::url>}, {"events", Set<&M::events>}};
};

template <>
struct InputType<model::UpdateWebhookInput> {
  using M = model::UpdateWebhookInput;
  static constexpr std::string_view kName = "UpdateWebhookInput";
  // Where a list member is optional, ReadInto keeps "empty" apart from "not given": [] sets it to
  // an empty vector, while null or a missing key leaves it unset.
  static constexpr InputField<M> kFields[] = {
      {"id", Set<&M::id>}, {"url", Set<&M::url>}, {"events", Set<&M::events>}};
};

template <>
struct InputType<model::DeleteWebhookInput> {
  using M = model::DeleteWebhookInput;
  static constexpr std::string_view kName = "DeleteWebhookInput";
  static constexpr InputField<M> kFields[] = {{"id", Set<&M::id>}};
};

template <>
struct InputType<model::AuditEventsInput> {
  using M = model::AuditEventsInput;
  static constexpr std::string_view kName = "AuditEventsInput";
  // The setters copy the filters without judging them. A since later than until, or a limit of 0,
  // reaches the resolver's function unchanged.
  static constexpr InputField<M> kFields[] = {
      {"userID", Set<&M::user_id>}, {"type", Set<&M::type>},   {"since", Set<&M::since>},
      {"until", Set<&M::until>},    {"limit", Set<&M::limit>}, {"after", Set<&M::after>},
  };
};

template <>
struct InputType<model::EnrollTotpInput> {
  using M = model::EnrollTotpInput;
  static constexpr std::string_view kName = "EnrollTotpInput";
  static constexpr InputField<M> kFields[] = {{"password", Set<&M::password>}};
};

template <>
struct InputType<model::ConfirmTotpInput> {
  using M = model::ConfirmTotpInput;
  static constexpr std::string_view kName = "ConfirmTotpInput";
  static constexpr InputField<M> kFields[] = {{"code", Set<&M::code>}};
};

template <>
struct InputType<model::DisableTotpInput> {
  using M = model::DisableTotpInput;
  static constexpr std::string_view kName = "DisableTotpInput";
  // Two independent lines: the table does not say whether one, the other or both must be given.
  static constexpr InputField<M> kFields[] = {
      {"password", Set<&M::password>},
      {"code", Set<&M::code>},
  };
};

template <>
struct InputType<model::WebhookDeliveriesInput> {
  using M = model::WebhookDeliveriesInput;
  static constexpr std::string_view kName = "WebhookDeliveriesInput";
  // For input the order of the lines does not affect the result, since each key is looked up by
  // name in the params and sets a member of its own.
  static constexpr InputField<M> kFields[] = {
      {"webhookID", Set<&M::webhook_id>}, {"limit", Set<&M::limit>}, {"after", Set<&M::after>}};
};

template <>
struct ObjectType<model::UserPage> {
  using M = model::UserPage;
  static constexpr std::string_view kName = "UserPage";
  // Selecting users turns every user into JSON through all lines of the User table, hasMfa
  // included. A page of 50 users thus means 50 calls of HasMfaOf, even for { users { id } }.
  // Selecting only total or pageInfo makes none.
  static constexpr Field<M> kFields[] = {
      {"users", Get<&M::users>},
      {"pageInfo", Get<&M::page_info>},
      {"total", Get<&M::total>},
  };
};

// total is answered from its own member and is not derived from the number of verificationRequests
// on the page.
template <>
struct ObjectType<model::VerificationRequestPage> {
  using M = model::VerificationRequestPage;
  static constexpr std::string_view kName = "VerificationRequestPage";
  static constexpr Field<M> kFields[] = {
      {"verificationRequests", Get<&M::verification_requests>},
      {"pageInfo", Get<&M::page_info>},
      {"total", Get<&M::total>},
  };
};

template <>
struct InputType<model::UsersPageInput> {
  using M = model::UsersPageInput;
  static constexpr std::string_view kName = "UsersPageInput";
  static constexpr InputField<M> kFields[] = {
      {"limit", Set<&M::limit>},
      {"after", Set<&M::after>},
      {"query", Set<&M::query>},
      {"orderBy", Set<&M::order_by>},
  };
};

template <>
struct InputType<model::VerifyMfaInput> {
  using M = model::VerifyMfaInput;
  static constexpr std::string_view kName = "VerifyMfaInput";
  // Nothing here makes code, recoveryCode and passkey exclude each other: a request that carries
  // two of them fills two members.
  static constexpr InputField<M> kFields[] = {
      {"mfaToken", Set<&M::mfa_token>},
      {"code", Set<&M::code>},
      {"recoveryCode", Set<&M::recovery_code>},
      {"passkey", Set<&M::passkey>},
  };
};

template <>
struct InputType<model::VerificationRequestsPageInput> {
  using M = model::VerificationRequestsPageInput;
  static constexpr std::string_view kName = "VerificationRequestsPageInput";
  static constexpr InputField<M> kFields[] = {{"limit", Set<&M::limit>}, {"after", Set<&M::after>}};
};

template <>
struct InputType<model::AdminCreateUserInput> {
  using M = model::AdminCreateUserInput;
  static constexpr std::string_view kName = "AdminCreateUserInput";
  static constexpr InputField<M> kFields[] = {
      {"email", Set<&M::email>},        {"password", Set<&M::password>}, {"firstName", Set<&M::first_name>},
      {"lastName", Set<&M::last_name>}, {"verified", Set<&M::verified>}, {"invite", Set<&M::invite>},
  };
};

// An optional bool has three states after reading: true, false, and unset for null or a missing
// key. An explicit false is thus not the same as leaving the field out.
template <>
struct InputType<model::AdminUpdateUserInput> {
  using M = model::AdminUpdateUserInput;
  static constexpr std::string_view kName = "AdminUpdateUserInput";
  static constexpr InputField<M> kFields[] = {
      {"id", Set<&M::id>},
      {"email", Set<&M::email>},
      {"firstName", Set<&M::first_name>},
      {"lastName", Set<&M::last_name>},
      {"image", Set<&M::image>},
      {"verified", Set<&M::verified>},
  };
};

// Any resolver whose function takes a UserIdInput reads its params through this table, so a line
// added here applies to all of them.
template <>
struct InputType<model::UserIdInput> {
  using M = model::UserIdInput;
  static constexpr std::string_view kName = "UserIdInput";
  static constexpr InputField<M> kFields[] = {{"id", Set<&M::id>}};
};

template <>
struct InputType<model::DeleteAccountInput> {
  using M = model::DeleteAccountInput;
  static constexpr std::string_view kName = "DeleteAccountInput";
  static constexpr InputField<M> kFields[] = {{"password", Set<&M::password>}};
};

template <>
struct ObjectType<model::OAuthClient> {
  using M = model::OAuthClient;
  static constexpr std::string_view kName = "OAuthClient";
  // The schema's name and the member's name need not match: public is a C++ keyword and could not
  // name a member, so it is read from is_public.
  static constexpr Field<M> kFields[] = {
      {"clientID", Get<&M::client_id>},
      {"clientSecret", Get<&M::client_secret>},
      {"name", Get<&M::name>},
      {"redirectURIs", Get<&M::redirect_uris>},
      {"postLogoutRedirectURIs", Get<&M::post_logout_redirect_uris>},
      {"public", Get<&M::is_public>},
      {"scopes", Get<&M::scopes>},
      {"grantTypes", Get<&M::grant_types>},
      {"requireConsent", Get<&M::require_consent>},
      {"fromFile", Get<&M::from_file>},
      {"createdAt", Get<&M::created_at>},
  };
};

template <>
struct InputType<model::CreateOAuthClientInput> {
  using M = model::CreateOAuthClientInput;
  static constexpr std::string_view kName = "CreateOAuthClientInput";
  static constexpr InputField<M> kFields[] = {
      {"name", Set<&M::name>},
      {"redirectURIs", Set<&M::redirect_uris>},
      {"postLogoutRedirectURIs", Set<&M::post_logout_redirect_uris>},
      {"public", Set<&M::is_public>},
      {"scopes", Set<&M::scopes>},
      {"grantTypes", Set<&M::grant_types>},
      {"requireConsent", Set<&M::require_consent>},
  };
};

// Unlike CreateOAuthClientInput, this table has no line for public. The start-up check then
// guarantees that the schema's type has no such field either, so an update cannot carry it.
template <>
struct InputType<model::UpdateOAuthClientInput> {
  using M = model::UpdateOAuthClientInput;
  static constexpr std::string_view kName = "UpdateOAuthClientInput";
  static constexpr InputField<M> kFields[] = {
      {"clientID", Set<&M::client_id>},
      {"name", Set<&M::name>},
      {"redirectURIs", Set<&M::redirect_uris>},
      {"postLogoutRedirectURIs", Set<&M::post_logout_redirect_uris>},
      {"scopes", Set<&M::scopes>},
      {"grantTypes", Set<&M::grant_types>},
      {"requireConsent", Set<&M::require_consent>},
  };
};

// The key is clientID, the name under which OAuthClient answers it; the inputs that delete a
// webhook or a passkey use id.
template <>
struct InputType<model::DeleteOAuthClientInput> {
  using M = model::DeleteOAuthClientInput;
  static constexpr std::string_view kName = "DeleteOAuthClientInput";
  static constexpr InputField<M> kFields[] = {{"clientID", Set<&M::client_id>}};
};

// ReadInto has no branch for a record within a record, and such a member would stop the build at
// its static_assert. A credential can therefore only be one of the plain kinds that ReadInto
// handles, and taking it apart is left to the function that receives it.
template <>
struct InputType<model::FinishPasskeyRegistrationInput> {
  using M = model::FinishPasskeyRegistrationInput;
  static constexpr std::string_view kName = "FinishPasskeyRegistrationInput";
  static constexpr InputField<M> kFields[] = {{"credential", Set<&M::credential>}, {"name", Set<&M::name>}};
};

template <>
struct InputType<model::BeginPasskeyLoginInput> {
  using M = model::BeginPasskeyLoginInput;
  static constexpr std::string_view kName = "BeginPasskeyLoginInput";
  static constexpr InputField<M> kFields[] = {{"email", Set<&M::email>}};
};

template <>
struct InputType<model::FinishPasskeyLoginInput> {
  using M = model::FinishPasskeyLoginInput;
  static constexpr std::string_view kName = "FinishPasskeyLoginInput";
  static constexpr InputField<M> kFields[] = {{"credential", Set<&M::credential>}};
};

// id and name are stored side by side; the table does not look up whether a passkey with that id
// exists.
template <>
struct InputType<model::RenamePasskeyInput> {
  using M = model::RenamePasskeyInput;
  static constexpr std::string_view kName = "RenamePasskeyInput";
  static constexpr InputField<M> kFields[] = {{"id", Set<&M::id>}, {"name", Set<&M::name>}};
};

template <>
struct InputType<model::DeletePasskeyInput> {
  using M = model::DeletePasskeyInput;
  static constexpr std::string_view kName = "DeletePasskeyInput";
  static constexpr InputField<M> kFields[] = {{"id", Set<&M::id>}};
};

// The table alone is enough for FromJson to work, but the type must also stand in BoundInputs
// below, or the start-up check would find AdminResetMfaInput.userID without a binding.
template <>
struct InputType<model::AdminResetMfaInput> {
  using M = model::AdminResetMfaInput;
  static constexpr std::string_view kName = "AdminResetMfaInput";
  static constexpr InputField<M> kFields[] = {{"userID", Set<&M::user_id>}};
};

// --- every table, for the start-up check ------------------------------------------

template <class... T>
struct TypeList {};

using BoundObjects =
    TypeList<model::Meta, model::User, model::VerificationRequest, model::Error, model::AuthResponse,
             model::Response, model::Session, model::Webhook, model::WebhookDelivery, model::PageInfo,
             model::WebhookDeliveryPage, model::AuditEvent, model::AuditEventPage, model::UserPage,
             model::VerificationRequestPage, model::OAuthClient, model::Passkey, model::TotpEnrollment,
             model::RecoveryCodes>;
using BoundInputs =
    TypeList<model::SignUpInput, model::LoginInput, model::VerifyEmailInput, model::ResendVerifyEmailInput,
             model::UpdateProfileInput, model::ForgotPasswordInput, model::ResetPassowrdInput,
             model::RevokeSessionInput, model::RevokeUserSessionsInput, model::CreateWebhookInput,
             model::UpdateWebhookInput, model::DeleteWebhookInput, model::WebhookDeliveriesInput,
             model::AuditEventsInput, model::UsersPageInput, model::VerificationRequestsPageInput,
             model::AdminCreateUserInput, model::AdminUpdateUserInput, model::UserIdInput,
             model::DeleteAccountInput, model::CreateOAuthClientInput, model::UpdateOAuthClientInput,
             model::DeleteOAuthClientInput, model::FinishPasskeyRegistrationInput,
             model::BeginPasskeyLoginInput, model::FinishPasskeyLoginInput, model::RenamePasskeyInput,
             model::DeletePasskeyInput, model::EnrollTotpInput, model::ConfirmTotpInput,
             model::DisableTotpInput, model::VerifyMfaInput, model::AdminResetMfaInput>;

}  // namespace keyvane::graph::binding
