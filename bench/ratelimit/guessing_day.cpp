// An attacker who retries one account the moment the login rule allows it,
// from one client and from many, over a simulated day on a fake clock, with
// the default settings (5 failures free, 30 s doubling to 900 s, more than 100
// failures of the account in an hour lock it for 900 s) and the password
// operations' rate of 10 a minute per client. Prints the password checks the
// attacker got.
//
//   build/bench/ratelimit/guessing_day [clients]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ratelimit/ratelimit.h"

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 1;
  ratelimit::FakeClock clock;
  ratelimit::Limiter limiter(ratelimit::NewMemoryStore(100000), &clock, "limits");
  const ratelimit::FailurePolicy policy;
  const ratelimit::Rate password_rate{10, 60'000};
  const std::int64_t day = 24LL * 3600 * 1000, start = clock.NowMillis();
  long long checks = 0;
  while (clock.NowMillis() - start < day) {
    std::int64_t soonest = day;
    for (int c = 0; c < clients; ++c) {
      const std::string client = "client" + std::to_string(c);
      const std::string key = "login:acct:" + client;
      // As the login does: the client's rate first, then the attempt.
      ratelimit::Decision d = limiter.Take({{"pw:" + client, password_rate}});
      if (d.allowed) d = limiter.BeginAttempt(key, "login:acct", policy);
      if (d.allowed) {
        ++checks;
        soonest = 0;
        continue;
      }
      soonest = std::min(soonest, d.retry_after_ms);
    }
    clock.Advance(std::max<std::int64_t>(soonest, 1));
  }
  std::printf("clients %d: %lld password checks in a day, %.5f a second (unlimited: ~17 a second per core)\n",
              clients, checks, static_cast<double>(checks) / 86400.0);
  return 0;
}
