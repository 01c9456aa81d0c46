/*
 * Sends queued webhook events from a small pool of threads. Each thread loops in Run: it claims a
 * due row from the store and hands it to Deliver, which signs and posts it and settles the row
 * with the time from NextAttempt, or with none. The threads share the stop flag, the wake counter
 * and the knowledge whether receivers exist, under mutex_, which is released before database and
 * network calls. The store is held by reference and must outlive the deliverer.
 */
#include "server/webhooks/deliverer.h"

#include <array>
#include <ctime>

#include "base/log.h"
#include "oauth2/http_client.h"
#include "server/constants/constants.h"
#include "server/version.h"
#include "server/webhooks/webhooks.h"

namespace keyvane::webhooks {
namespace {

// The wait after the n-th failed attempt (the last one repeats).
constexpr std::array<std::int64_t, 10> kBackoff = {5, 30, 120, 600, 1800, 3600, 7200, 14400, 28800, 43200};

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

std::optional<std::int64_t> NextAttempt(int attempts, std::int64_t created_at, std::int64_t now) {
  // Three failed attempts give index 2, a wait of 120 s; zero counts as one, and ten or more stay
  // at the last entry.
  const std::size_t i =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(attempts, 1)) - 1, kBackoff.size() - 1);
  const std::int64_t next = now + kBackoff[i];
  // A time exactly on the limit still counts. If attempts fail at once, the tenth comes 56555 s
  // after the first; the next wait would end at 99755 s, past 86400, so the row is given up.
  if (next > created_at + kGiveUpAfterSeconds) return std::nullopt;
  return next;
}

Deliverer::Deliverer(db::WebhookStore& store, int threads, std::chrono::milliseconds poll)
    : store_(store), poll_(poll) {
  // The threads start here and use the other members at once, so those must be initialised before
  // this body runs.
  for (int i = 0; i < std::max(threads, 1); ++i) threads_.emplace_back([this] { Run(); });
}

Deliverer::~Deliverer() { Stop(); }

void Deliverer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so a sender between testing its wait condition and falling asleep
    // cannot miss the notification.
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) {
    // A joined thread is no longer joinable, so the destructor may call Stop again after an
    // explicit call.
    if (t.joinable()) t.join();
  }
}

void Deliverer::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++wakes_;
    // Without this the woken sender would find no receivers noted and go back to sleep until the
    // next question.
    receivers_ = true;
  }
  wake_.notify_one();
}

void Deliverer::Run() {
  constexpr auto kAskEvery = std::chrono::seconds(30);
  for (;;) {
    std::uint64_t seen;
    bool ask = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (stopping_) return;
      // Read before the claim: a Wake that arrives while Claim runs changes wakes_, and the wait
      // at the end of the loop then returns at once.
      seen = wakes_;
      const auto now = std::chrono::steady_clock::now();
      if (now >= ask_again_) {
        ask = true;
        // Moved on before the lock is released, so the other senders do not ask the same question
        // meanwhile.
        ask_again_ = now + kAskEvery;
      } else if (!receivers_) {
        wake_.wait_until(lock, ask_again_, [&] { return stopping_ || wakes_ != seen; });
        continue;
      }
    }
    if (ask) {
      base::Result<bool> any = store_.Any();
      std::lock_guard<std::mutex> lock(mutex_);
      receivers_ = !any || *any;  // a failed question is no answer: keep sending
      if (!receivers_) continue;
    }
    base::Result<std::optional<db::OutboxItem>> item = store_.Claim(Now(), kClaimSeconds);
    if (item && *item) {
      Deliver(**item);
      // Claims again without a pause, so a backlog is drained before the sender sleeps; stopping_
      // is tested between deliveries.
      continue;
    }
    if (!item) base::Log("Error claiming webhook deliveries:", item.error().message());
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, poll_, [&] { return stopping_ || wakes_ != seen; });
  }
}

void Deliverer::Deliver(const db::OutboxItem& item) {
  db::WebhookDelivery attempt;
  attempt.webhook_id = item.webhook_id;
  attempt.event_id = item.event_id;
  attempt.type = item.type;
  attempt.attempt = item.attempts + 1;
  attempt.time = Now();
  const auto start = std::chrono::steady_clock::now();
  auto fail = [&](std::string error) { attempt.error = std::move(error); };

  // A secret that does not open, or a bad URL, sends nothing but is still settled as a failed
  // attempt and uses up the schedule.
  base::Result<std::string> secret = OpenSecret(item.sealed_secret, item.webhook_id);
  base::Result<std::string> signature = secret ? Sign(*secret, item.event_id, attempt.time, item.payload)
                                               : base::Result<std::string>(base::Fail(secret.error()));
  base::Result<oauth2::HttpRequest> request = oauth2::NewRequest("POST", item.url);
  if (!signature) {
    fail(signature.error().message());
  } else if (!request) {
    fail(request.error().message());
  } else {
    request->headers = {{"Content-Type", "application/json"},
                        {"webhook-id", item.event_id},
                        {"webhook-timestamp", std::to_string(attempt.time)},
                        {"webhook-signature", *signature}};
    request->body = item.payload;
    // Built at the first delivery and shared by all senders, so later changes to
    // WEBHOOK_ALLOW_PRIVATE have no effect. The 10 s limit must stay well below kClaimSeconds, or
    // another sender could claim the row during the attempt.
    static const oauth2::HttpClient client(
        {.connect_timeout_seconds = 5,
         .timeout_seconds = 10,
         .user_agent = std::string("Keyvane-Webhooks/") + KEYVANE_BUILD_VERSION,
         .max_body_bytes = 64 * 1024,
         .public_addresses_only = !constants::WEBHOOK_ALLOW_PRIVATE});
    base::Result<oauth2::HttpResponse> response = client.Do(*request);
    if (!response) {
      fail(response.error().message());
    } else {
      attempt.status_code = response->status;
      if (response->status >= 200 && response->status < 300) {
        attempt.delivered = true;
      } else {
        fail("the receiver answered " + std::to_string(response->status));
      }
    }
  }
  attempt.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // The clock is read anew, so the wait runs from the end of the attempt. No next time means
  // delivered or given up; attempt.delivered tells which.
  std::optional<std::int64_t> next =
      attempt.delivered ? std::nullopt : NextAttempt(attempt.attempt, item.created_at, Now());
  if (!attempt.delivered && !next) {
    base::Log("Webhook event", item.event_id, "to", item.url, "given up after", attempt.attempt,
              "attempts:", attempt.error);
  }
  if (base::Status settled = store_.Settle(item, attempt, next); !settled) {
    // The claim runs out and the row is sent again: a repeat, never a loss.
    base::Log("Error settling webhook delivery:", settled.error().message());
  }
}

}  // namespace keyvane::webhooks
