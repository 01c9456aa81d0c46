// Access-token creation and verification per HMAC method, and bcrypt at cost 10.
//
//   build-x/bench/jwt/jwt_bench
//
// The bcrypt figures bound login and sign-up throughput: one core does at most
// 1 / (HashPassword time) hashes per second.
#include <benchmark/benchmark.h>

#include <string>

#include "server/constants/constants.h"
#include "server/utils/auth_token.h"
#include "server/utils/hash_password.h"

namespace {

using keyvane::enums::TokenType;
namespace utils = keyvane::utils;
namespace constants = keyvane::constants;

// Indexed by the benchmark argument: DenseRange(0, 2) runs 0, 1 and 2, so argument 1 selects
// HS384. A method added here needs a wider range in both registrations.
constexpr const char* kMethods[] = {"HS256", "HS384", "HS512"};
// Passed as the current time both when creating and when verifying, so a token is checked at its
// moment of issue and a long run can't outlast it.
constexpr std::int64_t kNow = 1'766'000'000;

// Writes process-wide settings, so each token benchmark calls it before its first token and
// outside the timed loop.
void SetMethod(const benchmark::State& state) {
  constants::JWT_SECRET = "benchmark-secret-of-a-typical-length-0123456789";
  constants::JWT_TYPE = kMethods[state.range(0)];
}

void BM_CreateAuthToken(benchmark::State& state) {
  SetMethod(state);
  state.SetLabel(constants::JWT_TYPE);
  const utils::UserAuthInfo user{"someone@example.com", "123456"};
  for (auto _ : state) {
    auto token = utils::CreateAuthToken(user, TokenType::kAccessToken, kNow);
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(BM_CreateAuthToken)->DenseRange(0, 2);

void BM_VerifyAuthToken(benchmark::State& state) {
  SetMethod(state);
  state.SetLabel(constants::JWT_TYPE);
  // Created once under the method just set, so the loop times verification alone.
  const std::string token =
      utils::CreateAuthToken({"someone@example.com", "123456"}, TokenType::kAccessToken, kNow)->token;
  for (auto _ : state) {
    auto verified = utils::VerifyAuthToken(token, kNow);
    // Reports the run as an error, so the time of a failed verification isn't taken for a valid
    // figure.
    if (!verified.ok()) state.SkipWithError("token did not verify");
    benchmark::DoNotOptimize(verified);
  }
}
BENCHMARK(BM_VerifyAuthToken)->DenseRange(0, 2);

void BM_HashPassword(benchmark::State& state) {
  for (auto _ : state) {
    auto hash = utils::HashPassword("a typical password 123");
    benchmark::DoNotOptimize(hash);
  }
}
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond);

// The hash is made before the loop, and the password is the one hashed, so the matching case is
// timed.
void BM_ComparePassword(benchmark::State& state) {
  const std::string hash = *utils::HashPassword("a typical password 123");
  for (auto _ : state) {
    auto match = utils::ComparePassword(hash, "a typical password 123");
    benchmark::DoNotOptimize(match);
  }
}
BENCHMARK(BM_ComparePassword)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
