// The senders of queued events: a few threads that each claim one due row of
// the outbox at a time (db::WebhookStore::Claim: one sender of all instances
// gets it), POST it to its receiver, log the attempt and settle the row.
// While no receiver is registered they ask the database only every 30 s
// whether one is (a receiver registered on another instance is heard of by
// then, and that instance sends in the meantime), so a server without
// webhooks costs its database nothing, and a stuck database holds at most
// one sender's connection.
//
// A receiver that answers 2xx has the event; any other answer, no answer
// within 10 s, or a refused address is a failed attempt, tried again after
// 5 s, 30 s, 2 min, 10 min, 30 min, 1 h, 2 h, 4 h, 8 h, then every 12 h, for 24 h
// from the event; then the row is given up. A claim lasts 2 minutes: the row of a
// sender that died is sent again once it has run out (receivers tell repeats
// by the webhook-id header).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "server/db/webhook_store.h"

namespace keyvane::webhooks {

inline constexpr std::int64_t kClaimSeconds = 120;
inline constexpr std::int64_t kGiveUpAfterSeconds = 24 * 3600;

// When the attempt after `attempts` failed ones is due, for an event made at
// `created_at`; nullopt when that is past kGiveUpAfterSeconds.
std::optional<std::int64_t> NextAttempt(int attempts, std::int64_t created_at, std::int64_t now);

class Deliverer {
 public:
  // `threads` senders over `store`; `poll` is how long an idle sender sleeps
  // when nothing wakes it.
  Deliverer(db::WebhookStore& store, int threads = 2,
            std::chrono::milliseconds poll = std::chrono::seconds(1));
  ~Deliverer();  // Stop()

  // Ends the senders: each finishes the delivery it has under way.
  void Stop();
  // Wakes an idle sender (an event was queued, or a receiver registered).
  void Wake();

  // Sends `item` once and settles it (exposed for tests).
  void Deliver(const db::OutboxItem& item);

 private:
  void Run();

  db::WebhookStore& store_;
  std::chrono::milliseconds poll_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;    // guarded by mutex_
  std::uint64_t wakes_ = 0;  // guarded by mutex_
  // Whether receivers exist, as last asked, and when to ask again; guarded by mutex_.
  bool receivers_ = true;
  std::chrono::steady_clock::time_point ask_again_{};
  std::vector<std::thread> threads_;
};

// The process's deliverer, started by Init; nullptr before.
Deliverer* Senders();

}  // namespace keyvane::webhooks
