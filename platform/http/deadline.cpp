/*
 * Runs the one timer behind a connection's deadlines: each time it goes off, the handler cancels
 * the socket's operations, sets the timer again or does nothing.
 */
#include "http/deadline.h"

#include <algorithm>

#include <boost/system/error_code.hpp>

namespace http {

void Deadline::ArmIdle(int seconds, int pressed_seconds, IdleCut* cut) {
  const auto now = Clock::now();
  // Without an end of its own the wait has max() here, so only a claim can end it.
  const auto at = seconds > 0 ? now + std::chrono::seconds(seconds) : Clock::time_point::max();
  state_->armed = true;
  state_->fired = false;
  state_->at = at;
  state_->cut = cut;
  state_->step = std::chrono::seconds(pressed_seconds);
  state_->pressed_at = now + state_->step;
  const auto first = std::min(at, state_->pressed_at);
  if (!state_->waiting || first < state_->timer_at) Wait(first);
}

void Deadline::Wait(Clock::time_point at) {
  const std::uint64_t generation = ++state_->generation;
  state_->waiting = true;
  state_->timer_at = at;
  timer_.expires_at(at);  // a setting still waiting is cancelled, and its handler sees a newer generation
  timer_.async_wait(
      [this, state = state_, socket = socket_, generation](const boost::system::error_code& ec) {
        if (state->generation != generation) return;
        state->waiting = false;
        // The destructor clears armed, so past this check the captured this is still alive.
        if (ec || !state->armed) return;
        const auto now = Clock::now();
        if (state->cut) {
          const bool cut = now >= state->pressed_at && state->cut->Claim();
          // Unclaimed, a wait of 12 seconds with a step of 5 is checked at about 5, 10 and 12.
          if (now < state->at && !cut) return Wait(std::min(state->at, now + state->step));
        } else if (now < state->at) {
          return Wait(state->at);
        }
        state->fired = true;
        boost::system::error_code ignored;
        socket->cancel(ignored);
      });
}

}  // namespace http
