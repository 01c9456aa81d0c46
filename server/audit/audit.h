// The audit trail of security events (db::AuditStore): who signed in and
// how, who failed to, what changed on an account, what the administrator did.
//
// An event of a change to the database is written in the transaction of that
// change (With: the AlsoWrite given to the user's write), so it is there
// exactly when the change is; other events (a sign-in, a refusal) are written
// on their own (Record). The event types that applications hear of as well
// (webhooks.h) are queued for the webhooks in the same transaction.
//
// With LOG_AUDIT=true every event is also written to the log, a line
// "audit" followed by the event as JSON, for a SIEM. Events older than
// AUDIT_RETENTION_DAYS are deleted hourly.
//
// Thread safety: safe for concurrent use after Init.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "server/db/audit_store.h"
#include "server/db/db.h"
#include "server/db/user.h"

namespace keyvane::audit {

using Event = db::AuditEvent;

// The event types.
inline constexpr std::string_view kUserCreated = "user.created";
inline constexpr std::string_view kSignedIn = "user.signed_in";
inline constexpr std::string_view kSignInFailed = "user.sign_in_failed";
inline constexpr std::string_view kSignedOut = "user.signed_out";
inline constexpr std::string_view kTokenRefused = "token.refused";
inline constexpr std::string_view kPasswordChanged = "user.password_changed";
inline constexpr std::string_view kPasswordReset = "user.password_reset";
inline constexpr std::string_view kEmailChanged = "user.email_changed";
inline constexpr std::string_view kEmailVerified = "user.verified";
inline constexpr std::string_view kSessionRevoked = "session.revoked";
inline constexpr std::string_view kBlocked = "user.blocked";
inline constexpr std::string_view kUnblocked = "user.unblocked";
inline constexpr std::string_view kDeleted = "user.deleted";
inline constexpr std::string_view kAdminRefused = "admin.refused";  // a wrong admin secret
inline constexpr std::string_view kLockedOut = "limit.locked_out";  // a client refused by the limits
// An administrator's operation is "admin." followed by its field ("admin.createWebhook").

// The store and its retention; called once at start-up, after InitDB and
// webhooks::Init.
void Init(db::Manager& manager);
// The store; nullptr before Init.
db::AuditStore* Store();

// Writes `event` (with `user`, when given, for its webhook) on a connection of
// its own. A failure is logged and given back; the call it records stands
// (a sign-in, a refusal, a sign-out or a revocation needs no write to the
// database, and a database that cannot take the record does not stop it).
base::Status Record(const Event& event, const db::User* user = nullptr);

// The events (user_id left 0: the row written gives it) as writes that go
// with a user's write, in its transaction.
db::AlsoWrite With(std::vector<Event> events);

// The webhook event type of an audit event, empty when applications do not
// hear of it (exposed for tests).
std::string_view WebhookType(const Event& event);

// A JSON object of text members, for `detail`: {"method":"password"}.
std::string Detail(std::initializer_list<std::pair<std::string_view, std::string_view>> members);

}  // namespace keyvane::audit
