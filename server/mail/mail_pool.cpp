#include "server/mail/mail_pool.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/log.h"
#include "server/constants/constants.h"
#include "server/telemetry/telemetry.h"

namespace keyvane::mail {

MailPool::MailPool(int workers, int queue_size)
    : capacity_(static_cast<std::size_t>(std::max(queue_size, 1))) {
  workers = std::max(workers, 1);
  workers_.reserve(static_cast<std::size_t>(workers));
  for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

MailPool::~MailPool() {
  std::size_t dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    dropped = queue_.size();
    queue_.clear();
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
  if (dropped > 0) base::Log("mail pool stopped,", dropped, "waiting mails dropped");
}

bool MailPool::Submit(std::function<void()> mail) {
  bool stopping;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping = stopping_;
    if (!stopping && queue_.size() < capacity_) {
      queue_.push_back(std::move(mail));
      wake_.notify_one();
      return true;
    }
  }
  if (stopping) {
    base::Log("mail pool stopped, mail dropped");
    return false;
  }
  std::uint64_t total = ++dropped_;
  telemetry::MailDropped();
  base::Log("mail queue is full, mail dropped (" + std::to_string(total) + " dropped so far)");
  return false;
}

void MailPool::WaitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
}

std::size_t MailPool::WaitIdleUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait_until(lock, deadline, [this] { return queue_.empty() && busy_ == 0; });
  return queue_.size() + static_cast<std::size_t>(busy_);
}

std::size_t MailPool::Depth() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

void MailPool::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    std::function<void()> mail = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    try {
      mail();
    } catch (const std::exception& e) { base::Log("mail task failed:", e.what()); } catch (...) {
      base::Log("mail task failed");
    }
    mail = nullptr;  // release what the mail holds outside the lock
    lock.lock();
    --busy_;
    if (busy_ == 0 && queue_.empty()) idle_.notify_all();
  }
}

MailPool& BackgroundMail() {
  static MailPool pool(constants::MAIL_WORKERS, constants::MAIL_QUEUE_SIZE);
  static const bool counted = [] {
    telemetry::SetMailQueueDepthCallback([] { return static_cast<double>(pool.Depth()); });
    return true;
  }();
  (void)counted;
  return pool;
}

}  // namespace keyvane::mail
