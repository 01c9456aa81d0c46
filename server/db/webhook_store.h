// Webhooks: the receivers the administrator registered, the outbox of events
// waiting for them, and the log of every delivery attempt.
//
//   keyvane_webhooks            id, url, events (" a b "), secret (sealed), created_at
//   keyvane_webhook_outbox      one row per event and receiver: the payload, the
//                               attempts so far, when the next is due, and a
//                               claim (claimed_until) that gives it to one sender
//   keyvane_webhook_deliveries  one row per attempt: status, error, duration
//
// An event is queued with the change it reports (Enqueue on the caller's
// connection, inside its transaction) for every receiver subscribed at that
// moment. A row is sent by whoever claims it: Claim marks one due row with a
// claim in one conditional statement, so of several senders, in this process
// or in other instances sharing the database, exactly one gets it; a sender
// that dies leaves a claim that runs out, and the row is sent again then.
//
// Thread safety: safe for concurrent use (each call leases its own
// connection). Times are seconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/db/db.h"

namespace keyvane::db {

struct Webhook {
  std::uint64_t id = 0;
  std::string url;
  std::vector<std::string> events;
  std::string sealed_secret;  // the signing secret, sealed (base::Seal)
  std::int64_t created_at = 0;
};

// One attempt to deliver one event to one receiver.
struct WebhookDelivery {
  std::uint64_t id = 0;
  std::uint64_t webhook_id = 0;
  std::string event_id;  // the webhook-id header: the same for every attempt of an event
  std::string type;
  int attempt = 0;  // 1 for the first
  std::int64_t time = 0;
  int status_code = 0;  // 0: no answer
  std::string error;    // empty when the receiver took it (2xx)
  bool delivered = false;
  std::int64_t duration_ms = 0;
};

// An outbox row given to one sender, with what sending it needs.
struct OutboxItem {
  std::uint64_t id = 0;
  std::uint64_t webhook_id = 0;
  std::string event_id;
  std::string type;
  std::string payload;
  std::int64_t created_at = 0;
  int attempts = 0;  // before this one
  std::string url;
  std::string sealed_secret;
};

class WebhookStore {
 public:
  explicit WebhookStore(Manager& manager) : manager_(manager) {}

  // Makes the three tables and their indexes when missing.
  base::Status CreateTables();

  // Stores a new receiver, in one transaction: the row first, then its
  // sealed secret, which `seal` makes for the id the row was given (a secret
  // is sealed to its receiver's id). The result carries both.
  base::Result<Webhook> Add(Webhook webhook,
                            const std::function<base::Result<std::string>(std::uint64_t id)>& seal);
  // Every receiver, oldest first.
  base::Result<std::vector<Webhook>> List();
  base::Result<std::optional<Webhook>> Get(std::uint64_t id);
  // The url and events of receiver `webhook.id`; false when there is none.
  base::Result<bool> Update(const Webhook& webhook);
  // The receiver, its queued events and its log, in one transaction; false
  // when there was none.
  base::Result<bool> Delete(std::uint64_t id);
  // Whether any receiver exists (start-up checks the sealing key by it).
  base::Result<bool> Any();

  // Queues `payload` of the event `event_id` of `type` for every receiver
  // subscribed to `type`, due at once, on `sql` (call it inside the
  // transaction of the change it reports).
  static void Enqueue(soci::session& sql, std::string_view event_id, std::string_view type,
                      std::string_view payload, std::int64_t now);
  // Enqueue in a transaction of its own.
  base::Status Enqueue(std::string_view event_id, std::string_view type, std::string_view payload,
                       std::int64_t now);

  // Claims one row due at `now` until now + claim_seconds; nullopt when none
  // is due (or others claimed them all first).
  base::Result<std::optional<OutboxItem>> Claim(std::int64_t now, std::int64_t claim_seconds);
  // Logs `attempt` and settles its row: delivered, due again at
  // `next_attempt_at`, or given up (nullopt), and its claim released.
  base::Status Settle(const OutboxItem& item, const WebhookDelivery& attempt,
                      std::optional<std::int64_t> next_attempt_at);
  // Rows of `webhook_id` not yet delivered nor given up.
  base::Result<std::int64_t> Pending(std::uint64_t webhook_id);

  // The log of receiver `webhook_id`, newest first: at most `limit` attempts
  // with ids below `before_id` (0: from the newest).
  base::Result<std::vector<WebhookDelivery>> Deliveries(std::uint64_t webhook_id, int limit,
                                                        std::uint64_t before_id);

 private:
  Manager& manager_;
};

}  // namespace keyvane::db
