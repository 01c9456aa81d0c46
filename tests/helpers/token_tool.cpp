// keyvane-token-tool: the server's token and password functions on the command
// line, for the Node oracle tests (tests/node/jwt_bcrypt_oracle.test.mjs) and
// for looking at a token by hand. The key and method come from the environment
// variables JWT_SECRET and JWT_TYPE (default "HS256"), the issuer and audience
// from KEYVANE_URL and JWT_AUDIENCE; a password is read from standard input,
// byte for byte.
//
//   keyvane-token-tool create access|refresh EMAIL ID [NOW]
//   keyvane-token-tool verify TOKEN [NOW]
//   keyvane-token-tool create-verification EMAIL PURPOSE HOST [NOW]
//   keyvane-token-tool verify-verification TOKEN [NOW]
//   keyvane-token-tool hash            < password
//   keyvane-token-tool compare HASH    < password
//
// Each prints one JSON object. Exit status: 0 success (token made, token
// valid, passwords match), 1 refused, 2 usage error.
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "server/constants/constants.h"
#include "server/tokens/auth_token.h"
#include "server/passwords/hash_password.h"
#include "server/tokens/verification_token.h"

namespace {

namespace passwords = keyvane::passwords;
namespace tokens = keyvane::tokens;
using keyvane::enums::TokenType;

int Usage() {
  std::fputs(
      "usage: keyvane-token-tool create access|refresh EMAIL ID [NOW]\n"
      "       keyvane-token-tool verify TOKEN [NOW]\n"
      "       keyvane-token-tool create-verification EMAIL PURPOSE HOST [NOW]\n"
      "       keyvane-token-tool verify-verification TOKEN [NOW]\n"
      "       keyvane-token-tool hash < password\n"
      "       keyvane-token-tool compare HASH < password\n",
      stderr);
  return 2;
}

int Print(const boost::json::object& out, bool ok) {
  std::cout << boost::json::serialize(out) << "\n";
  return ok ? 0 : 1;
}

std::int64_t Now(const std::vector<std::string_view>& args, std::size_t index) {
  return args.size() > index ? std::strtoll(std::string(args[index]).c_str(), nullptr, 10) : jwt::UnixNow();
}

template <class C>
int PrintVerified(const jwt::VerifyResult<C>& v, boost::json::object claims) {
  boost::json::object out{{"ok", v.ok()}, {"claims", std::move(claims)}};
  if (v.error) {
    out["message"] = v.error->message();
    boost::json::array failures;
    const std::pair<jwt::Failure, const char*> kNames[] = {
        {jwt::kMalformed, "malformed"},        {jwt::kUnverifiable, "unverifiable"},
        {jwt::kSignatureInvalid, "signature"}, {jwt::kExpired, "expired"},
        {jwt::kUsedBeforeIssued, "issued_at"}, {jwt::kNotValidYet, "not_valid_yet"},
        {jwt::kClaimMismatch, "claim"},
    };
    for (const auto& [failure, name] : kNames) {
      if (v.error->Has(failure)) failures.emplace_back(name);
    }
    out["failures"] = std::move(failures);
  }
  return Print(out, v.ok());
}

std::string ReadStdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  const char* secret = std::getenv("JWT_SECRET");
  const char* type = std::getenv("JWT_TYPE");
  keyvane::constants::JWT_SECRET = secret ? secret : "";
  keyvane::constants::JWT_TYPE = type && *type ? type : "HS256";
  if (const char* url = std::getenv("KEYVANE_URL")) keyvane::constants::SetKeyvaneURL(url);
  if (const char* audience = std::getenv("JWT_AUDIENCE")) keyvane::constants::JWT_AUDIENCE = audience;
  const std::string_view command = args[0];

  if (command == "create" && args.size() >= 4) {
    TokenType kind;
    if (args[1] == "access")
      kind = TokenType::kAccessToken;
    else if (args[1] == "refresh")
      kind = TokenType::kRefreshToken;
    else
      return Usage();
    auto made = tokens::CreateAuthToken({std::string(args[2]), std::string(args[3])}, kind, Now(args, 4));
    if (!made) return Print({{"ok", false}, {"message", made.error().message()}}, false);
    return Print({{"ok", true}, {"token", made->token}, {"expires_at", made->expires_at}}, true);
  }
  if (command == "verify" && args.size() >= 2) {
    auto v = tokens::VerifyAuthToken(args[1], Now(args, 2));
    return PrintVerified(v, v.claims.ToJson());
  }
  if (command == "create-verification" && args.size() >= 4) {
    auto made = tokens::CreateVerificationToken(args[1], args[2], args[3], Now(args, 4));
    if (!made) return Print({{"ok", false}, {"message", made.error().message()}}, false);
    return Print({{"ok", true}, {"token", *made}}, true);
  }
  if (command == "verify-verification" && args.size() >= 2) {
    auto v = tokens::VerifyVerificationToken(args[1], Now(args, 2));
    return PrintVerified(v, v.claims.ToJson());
  }
  if (command == "hash" && args.size() == 1) {
    auto hash = passwords::HashPassword(ReadStdin());
    if (!hash) return Print({{"ok", false}, {"message", hash.error().message()}}, false);
    return Print({{"ok", true}, {"hash", *hash}}, true);
  }
  if (command == "compare" && args.size() == 2) {
    auto match = passwords::ComparePassword(args[1], ReadStdin());
    if (!match) return Print({{"ok", false}, {"message", match.error().message()}}, false);
    return Print({{"ok", true}}, true);
  }
  return Usage();
}
