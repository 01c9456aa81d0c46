// A deadline for the reads of one connection, for the engine's sessions: the
// head's, the body's and the idle wait's between requests.
//
// It is our own rather than the stream's: the stream's closes the socket when
// it passes, and a request cut off by a time-out should still get its 408.
// When the deadline passes while armed, the socket's pending operations are
// cancelled; Disarm() tells whether that happened. One deadline holds for
// every read made while it is armed: it does not move when bytes arrive.
//
// A connection arms a deadline for every request it waits for, and nearly
// always disarms it long before it passes. So the timer is left running when
// disarmed, and a later deadline does not move it: when it goes off before
// the deadline of the moment, it is set again for that one. Only a deadline
// earlier than the timer's sets the timer at once.
//
// Thread safety: none of its own. The timer runs on the socket's executor,
// and the deadline must be used only there (a connection's I/O thread), so
// arming, firing and disarming never overlap.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace http {

// Decides, when an idle wait may end early under pressure, whether this
// connection is one that goes: claimed once, so that connections whose waits
// end at the same moment do not all go for one excess.
class IdleCut {
 public:
  virtual bool Claim() = 0;

 protected:
  ~IdleCut() = default;
};

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // `socket` must outlive the deadline.
  explicit Deadline(boost::asio::ip::tcp::socket& socket) : socket_(&socket), timer_(socket.get_executor()) {}
  ~Deadline() { state_->armed = false; }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Cancels the socket's operations at `at`, unless disarmed before.
  void Arm(Clock::time_point at) {
    state_->armed = true;
    state_->fired = false;
    state_->at = at;
    state_->cut = nullptr;
    if (!state_->waiting || at < state_->timer_at) Wait(at);
  }
  void ArmFor(int seconds) { Arm(Clock::now() + std::chrono::seconds(seconds)); }

  // An idle wait of `seconds` (0: none) that ends after `pressed_seconds`
  // instead when, checked every `pressed_seconds`, `cut` claims it. `cut`
  // must outlive the wait.
  void ArmIdle(int seconds, int pressed_seconds, IdleCut* cut);

  // Ends the deadline; true when it had passed.
  bool Disarm() {
    bool fired = state_->fired;
    state_->armed = false;
    state_->fired = false;
    return fired;
  }

 private:
  // Shared with the timer's handler, which may run after the deadline is gone.
  struct State {
    bool armed = false;
    bool fired = false;
    bool waiting = false;  // the timer is set, for timer_at
    Clock::time_point at, timer_at;
    std::uint64_t generation = 0;  // of the timer's latest setting
    // An idle wait's shorter end under pressure (ArmIdle); null: none.
    IdleCut* cut = nullptr;
    Clock::time_point pressed_at;
    std::chrono::seconds step{0};
  };

  void Wait(Clock::time_point at);

  boost::asio::ip::tcp::socket* socket_;
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace http
