// Deadlines for statements that the database may never answer. A statement
// blocked in the client library (a frozen server keeps the connection open and
// says nothing) cannot be interrupted from its own thread, so a watchdog
// thread shuts the connection's socket at the deadline: the blocked read
// returns at once with a lost connection, which the caller then reports as
// timed out and replaces. Not for use outside this folder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace keyvane::db::internal {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  Watchdog();
  ~Watchdog();  // disarms everything and joins the thread
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Shuts `socket` down (both directions) at `deadline` unless Disarm(id) comes first.
  std::uint64_t Arm(Clock::time_point deadline, int socket);
  // Cancels the deadline; true when it had already fired. After this returns
  // the watchdog no longer touches the socket.
  bool Disarm(std::uint64_t id);

 private:
  void Run();

  struct Entry {
    Clock::time_point deadline;
    int socket;
    bool fired = false;
  };
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::uint64_t, Entry> armed_;  // guarded by mutex_
  std::uint64_t next_id_ = 1;             // guarded by mutex_
  bool stopping_ = false;                 // guarded by mutex_
  std::thread thread_;
};

}  // namespace keyvane::db::internal
