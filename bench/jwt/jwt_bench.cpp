// Access-token creation and verification per method, and bcrypt at cost 10.
//
//   build-x/bench/jwt/jwt_bench
//   build-x/bench/jwt/jwt_bench --benchmark_filter='BM_(Sign|Verify)/'   # the signature alone, per method
//
// BM_Sign and BM_Verify time jwt::Sign and an uncached jwt::Verify of one
// access-token payload per method: the cost of making a token, and of the
// first check of a token a thread has not seen yet. BM_CreateAuthToken and
// BM_VerifyAuthToken are the server's own calls; the latter answers from the
// thread's memory of verified tokens after the first call, as a signed-in
// client's requests do.
//
// The bcrypt figures bound login and sign-up throughput: one core does at most
// 1 / (HashPassword time) hashes per second.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "server/constants/constants.h"
#include "server/tokens/auth_token.h"
#include "server/passwords/hash_password.h"
#include "server/tokens/signing_keys.h"

namespace {

using keyvane::enums::TokenType;
namespace passwords = keyvane::passwords;
namespace tokens = keyvane::tokens;
namespace constants = keyvane::constants;

constexpr const char* kMethods[] = {"HS256", "HS384", "HS512", "RS256", "RS384",
                                    "RS512", "ES256", "ES384", "EdDSA"};
constexpr int kLastMethod = 8;
// Passed as the current time both when creating and when verifying, so a token is checked at its
// moment of issue and a long run can't outlast it.
constexpr std::int64_t kNow = 1'766'000'000;

// The key of each method, made once (an RSA key takes a while).
const jwt::Key& KeyOf(std::string_view alg) {
  static std::map<std::string, jwt::Key, std::less<>> keys;
  auto it = keys.find(alg);
  if (it == keys.end()) {
    base::Result<jwt::Key> key =
        jwt::Key::IsAsymmetric(alg) ? jwt::Key::Generate(alg)
                                    : jwt::Key::Secret(alg, "benchmark-secret-of-a-typical-length-0123456789",
                                                       tokens::SecretKeyId("benchmark-secret"));
    it = keys.emplace(std::string(alg), *key).first;
  }
  return it->second;
}

void SetMethod(const benchmark::State& state) {
  constants::JWT_SECRET = "benchmark-secret-of-a-typical-length-0123456789";
  constants::JWT_TYPE = kMethods[state.range(0)];
  constants::SetKeyvaneURL("https://auth.example.com");
  if (jwt::Key::IsAsymmetric(constants::JWT_TYPE))
    tokens::InstallSigningKeys(jwt::KeySet({KeyOf(constants::JWT_TYPE)}));
}

boost::json::object AccessPayload() {
  tokens::UserAuthClaim claim;
  claim.exp = kNow + 3600;
  claim.token_type = "access_token";
  claim.email = "someone@example.com";
  claim.id = "123456";
  claim.sid = "X546wuPeBcCvRMAYeWdHzA";
  claim.iss = claim.aud = "https://auth.example.com";
  claim.sub = claim.id;
  claim.iat = claim.nbf = kNow;
  claim.jti = "LYeSAChAJf_U_ja8dFPdDg";
  return claim.ToJson();
}

void BM_Sign(benchmark::State& state) {
  const jwt::Key& key = KeyOf(kMethods[state.range(0)]);
  state.SetLabel(key.alg());
  const boost::json::object payload = AccessPayload();
  for (auto _ : state) {
    auto token = jwt::Sign(key, payload);
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(BM_Sign)->DenseRange(0, kLastMethod)->Unit(benchmark::kMicrosecond);

void BM_Verify(benchmark::State& state) {
  const jwt::Key& key = KeyOf(kMethods[state.range(0)]);
  state.SetLabel(key.alg());
  const jwt::KeySet keys({key});
  const std::string token = *jwt::Sign(key, AccessPayload());
  for (auto _ : state) {
    auto verified = jwt::Verify<tokens::UserAuthClaim>(token, keys, kNow);
    if (!verified.ok()) state.SkipWithError("token did not verify");
    benchmark::DoNotOptimize(verified);
  }
}
BENCHMARK(BM_Verify)->DenseRange(0, kLastMethod)->Unit(benchmark::kMicrosecond);

void BM_CreateAuthToken(benchmark::State& state) {
  SetMethod(state);
  state.SetLabel(constants::JWT_TYPE);
  const tokens::UserAuthInfo user{"someone@example.com", "123456"};
  for (auto _ : state) {
    auto token = tokens::CreateAuthToken(user, TokenType::kAccessToken, kNow);
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(BM_CreateAuthToken)->DenseRange(0, kLastMethod)->Unit(benchmark::kMicrosecond);

void BM_VerifyAuthToken(benchmark::State& state) {
  SetMethod(state);
  state.SetLabel(constants::JWT_TYPE);
  const std::string token =
      tokens::CreateAuthToken({"someone@example.com", "123456"}, TokenType::kAccessToken, kNow)->token;
  for (auto _ : state) {
    auto verified = tokens::VerifyAuthToken(token, kNow);
    if (!verified.ok()) state.SkipWithError("token did not verify");
    benchmark::DoNotOptimize(verified);
  }
}
BENCHMARK(BM_VerifyAuthToken)->DenseRange(0, kLastMethod)->Unit(benchmark::kMicrosecond);

void BM_HashPassword(benchmark::State& state) {
  for (auto _ : state) {
    auto hash = passwords::HashPassword("a typical password 123");
    benchmark::DoNotOptimize(hash);
  }
}
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond);

void BM_ComparePassword(benchmark::State& state) {
  const std::string hash = *passwords::HashPassword("a typical password 123");
  for (auto _ : state) {
    auto match = passwords::ComparePassword(hash, "a typical password 123");
    benchmark::DoNotOptimize(match);
  }
}
BENCHMARK(BM_ComparePassword)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
