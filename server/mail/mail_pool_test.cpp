#include "server/mail/mail_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "base/log.h"

namespace keyvane::mail {
namespace {

// A gate that mails wait at until the test opens it; it counts who arrived.
class Gate {
 public:
  void Arrive() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  // Waits (at most 20 s) until `n` mails are waiting at the gate.
  bool AwaitArrivals(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

TEST(MailPoolTest, MailsRunConcurrentlyOnTheWorkers) {
  MailPool pool(3, 10);
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      gate.Arrive();
      ++done;
    }));
  }
  EXPECT_TRUE(gate.AwaitArrivals(3)) << "three mails were not under way at once";
  gate.Open();
  pool.WaitIdle();
  EXPECT_EQ(done.load(), 3);
}

// With the one worker busy and the queue full, a further mail is dropped at
// once: Submit returns false, the drop is logged and counted.
TEST(MailPoolTest, FullQueueDropsWithoutBlocking) {
  std::ostringstream log;
  base::SetLogSink(&log);
  MailPool pool(1, 2);
  Gate gate;
  std::atomic<int> done{0};
  auto mail = [&] {
    gate.Arrive();
    ++done;
  };
  ASSERT_TRUE(pool.Submit(mail));
  ASSERT_TRUE(gate.AwaitArrivals(1));  // the worker holds the first one
  EXPECT_TRUE(pool.Submit(mail));
  EXPECT_TRUE(pool.Submit(mail));
  EXPECT_FALSE(pool.Submit(mail));
  EXPECT_FALSE(pool.Submit(mail));
  EXPECT_EQ(pool.Dropped(), 2u);
  gate.Open();
  pool.WaitIdle();
  EXPECT_EQ(done.load(), 3);
  base::SetLogSink(nullptr);
  EXPECT_NE(log.str().find(" mail queue is full, mail dropped (1 dropped so far)\n"), std::string::npos);
  EXPECT_NE(log.str().find(" mail queue is full, mail dropped (2 dropped so far)\n"), std::string::npos);
}

TEST(MailPoolTest, FailingMailDoesNotStopItsWorker) {
  std::ostringstream log;
  base::SetLogSink(&log);
  MailPool pool(1, 4);
  std::atomic<int> done{0};
  ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool.Submit([&] { ++done; }));
  pool.WaitIdle();
  base::SetLogSink(nullptr);
  EXPECT_EQ(done.load(), 1);
  EXPECT_NE(log.str().find(" mail task failed: boom\n"), std::string::npos);
}

}  // namespace
}  // namespace keyvane::mail
