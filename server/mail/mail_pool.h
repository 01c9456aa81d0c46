// The bounded background pool that sends mail for the resolvers: a resolver
// hands a mail over and answers at once; a few workers send the mails
// concurrently; a full queue drops the mail with a log line and a count, and
// never blocks the caller.
//
//   mail::BackgroundMail().Submit([=] { mail::SendVerificationMail(address, token); });
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace keyvane::mail {

class MailPool {
 public:
  // Starts `workers` threads (at least one) over a queue of at most
  // `queue_size` waiting mails (at least one).
  MailPool(int workers, int queue_size);
  // Stops taking mails, drops the ones still waiting (logged with their
  // number) and waits for the workers to finish the mails in hand.
  ~MailPool();
  MailPool(const MailPool&) = delete;
  MailPool& operator=(const MailPool&) = delete;

  // Queues `mail` for a worker and returns at once (true). When the queue is
  // full the mail is dropped: logs "mail queue is full, mail dropped (N
  // dropped so far)", counts it and returns false; a pool that is stopping
  // drops it too. A mail that throws is logged and does not stop its worker.
  bool Submit(std::function<void()> mail);

  // Mails dropped because the queue was full, since the pool started.
  std::uint64_t Dropped() const { return dropped_.load(); }

  // Blocks until no mail is waiting or in hand (tests; an orderly stop).
  void WaitIdle();

  // Blocks until no mail is waiting or in hand, or until `deadline`; returns
  // how many were still waiting or in hand then (0: all delivered or failed).
  std::size_t WaitIdleUntil(std::chrono::steady_clock::time_point deadline);

  // Mails waiting for a worker, and the most that may wait.
  std::size_t Depth();
  std::size_t Capacity() const { return capacity_; }

 private:
  void Work();

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wake_;             // a mail waits, or the pool stops
  std::condition_variable idle_;             // the last mail in hand is done
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  int busy_ = 0;                             // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::atomic<std::uint64_t> dropped_{0};
  std::vector<std::thread> workers_;
};

// The process-wide pool, started on first use with MAIL_WORKERS workers and a
// queue of MAIL_QUEUE_SIZE (read once, then); it lives until the process ends.
MailPool& BackgroundMail();

}  // namespace keyvane::mail
