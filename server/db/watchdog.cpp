/*
 * One background thread sleeps until the nearest pending deadline and shuts down the sockets that
 * are due, while Arm and Disarm edit the same map under its mutex.
 */
#include "server/db/watchdog.h"

#include <sys/socket.h>

namespace keyvane::db::internal {

Watchdog::Watchdog() : thread_([this] { Run(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    armed_.clear();
  }
  wake_.notify_all();
  thread_.join();
}

std::uint64_t Watchdog::Arm(Clock::time_point deadline, int socket) {
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = next_id_++;
    armed_.emplace(id, Entry{deadline, socket});
  }
  // The new deadline may come before the one the thread is sleeping towards, so it must rescan.
  wake_.notify_all();
  return id;
}

bool Watchdog::Disarm(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = armed_.find(id);
  if (it == armed_.end()) return false;
  bool fired = it->second.fired;
  armed_.erase(it);
  return fired;
}

void Watchdog::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    Clock::time_point next = Clock::time_point::max();
    Clock::time_point now = Clock::now();
    for (auto& [id, e] : armed_) {
      if (e.fired) continue;
      if (e.deadline <= now) {
        // Under the lock: the owner cannot disarm, finish and close the socket meanwhile.
        ::shutdown(e.socket, SHUT_RDWR);
        // The entry stays in the map so that Disarm can report the firing; later scans skip it.
        e.fired = true;
      } else if (e.deadline < next) {
        next = e.deadline;
      }
    }
    if (next == Clock::time_point::max()) {
      wake_.wait(lock);
    } else {
      // An early wake-up, or one for a deadline since disarmed, only causes another scan.
      wake_.wait_until(lock, next);
    }
  }
}

}  // namespace keyvane::db::internal
