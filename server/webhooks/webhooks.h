// Events sent to the receivers the administrator registered (webhooks).
//
// An event is queued in the database's outbox (db::WebhookStore) for every
// receiver subscribed to its type, and sent by the deliverer (deliverer.h):
// a POST of the JSON payload
//
//   {"type": "user.created", "timestamp": "2027-01-03T16:39:22Z",
//    "data": {"user": {"id": "7", "email": ..., "firstName": ..., ...}}}
//
// never with a password hash or a token, signed the Standard Webhooks way:
// the headers webhook-id (the event's id, the same on every attempt),
// webhook-timestamp (seconds) and webhook-signature ("v1," and the base64
// HMAC-SHA256 of "<id>.<timestamp>.<body>" under the receiver's secret, the
// bytes whose base64 follows "whsec_").
//
// Thread safety: everything here may be called from any thread after Init.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/db/db.h"
#include "server/db/user.h"
#include "server/db/webhook_store.h"

namespace keyvane::webhooks {

// The event types a receiver may subscribe to.
inline constexpr std::array<std::string_view, 8> kEventTypes = {
    "user.created",       "user.verified", "user.signed_in", "user.password_changed",
    "user.email_changed", "user.blocked",  "user.deleted",   "session.revoked"};
bool IsEventType(std::string_view type);

// A new signing secret: "whsec_" and the base64 of 24 random bytes. Empty
// when the random generator failed.
std::string NewSecret();

// The webhook-signature header's value for one delivery: "v1,<base64>".
// Fails when `secret` is not "whsec_" followed by base64.
base::Result<std::string> Sign(std::string_view secret, std::string_view id, std::int64_t timestamp,
                               std::string_view body);

// The sealing of a receiver's secret under WEBHOOK_ENCRYPTION_KEY, bound to
// its id. Seal fails when the key is not set.
base::Result<std::string> SealSecret(std::string_view secret, std::uint64_t webhook_id);
base::Result<std::string> OpenSecret(std::string_view sealed, std::uint64_t webhook_id);

// Whether `url` may receive events: an absolute http or https URL without
// user information, whose host (a name is resolved now) is a public address
// unless WEBHOOK_ALLOW_PRIVATE. The error says why not. Deliveries check the
// address again when they connect.
base::Status CheckReceiverURL(std::string_view url);

// The store of `manager`'s database, its tables made; called once at
// start-up, after InitDB. Refuses to start (status 1, a line naming the
// setting) when receivers exist but WEBHOOK_ENCRYPTION_KEY is not set.
void Init(db::Manager& manager);
// The store; nullptr before Init (tests that need none).
db::WebhookStore* Store();

// The payload of the event `type` about `user` at `now` (the audit trail
// queues it, server/audit). `session_id` goes into data.session when not
// empty; a user record with only its ID set (all that is known) gives
// data.user with only "id".
std::string Payload(std::string_view type, const db::User& user, std::int64_t now,
                    std::string_view session_id);

}  // namespace keyvane::webhooks
