// Test support for resolver tests (header only): a real SQLite file opened
// into db::Mgr, the in-memory session store, fixed settings, the standard log
// captured, and a resolver run inside a real http::Context that went through
// request::RequestContextMiddleware, as the GraphQL endpoint runs it.
//
//   class SignupTest : public resolvers::testing::ResolverTest {};
//   TEST_F(SignupTest, X) {
//     db::User jane = SeedUser("jane@example.com", "secret");
//     auto served = Serve(WithCookie(token), [](const RequestContext& ctx) { return Profile(ctx, jwt::UnixNow()); });
//     ASSERT_TRUE(served.result);
//     EXPECT_EQ(served.SetCookies().size(), 1u);
//   }
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/log_format.h"
#include "http/context.h"
#include "server/constants/constants.h"
#include "server/constants/scoped_settings.h"
#include "server/db/db.h"
#include "jwt/jwt.h"
#include "server/mfa/mfa.h"
#include "server/resolvers/resolvers.h"
#include "server/resolvers/session_helpers.h"
#include "server/session/session.h"
#include "server/passwords/hash_password.h"
#include "server/request/request_context.h"

namespace keyvane::resolvers::testing {

inline constexpr std::string_view kJwtSecret = "resolver-test-secret";
inline constexpr std::string_view kHost = "auth.example.com:8080";
inline constexpr std::int64_t kVerifiedAt = 1'700'000'000;

// A resolver's result together with the HTTP response it wrote to.
template <class T>
struct Served {
  T result;
  http::Response response;

  std::vector<std::string> SetCookies() const {
    std::vector<std::string> out;
    for (std::string_view v : response.headers.GetAll("Set-Cookie")) out.emplace_back(v);
    return out;
  }
};

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("keyvane_resolvers_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
    auto manager = db::OpenDatabase("sqlit", (dir_ / "keyvane.db").string(), 2);
    ASSERT_TRUE(manager) << manager.error().message();
    db::Mgr = std::move(*manager);
    ASSERT_TRUE(mfa::InitFactors(*db::Mgr));

    settings_.Set(constants::JWT_SECRET, kJwtSecret);
    settings_.Set(constants::JWT_TYPE, "HS256");
    settings_.Set(constants::COOKIE_NAME, "keyvane");
    settings_.Set(constants::DISABLE_BASIC_AUTHENTICATION, "");
    settings_.Set(constants::IS_PROD, false);
    session::SessionStoreObj = {};
    session::SessionStoreObj.in_memory_store = std::make_shared<session::InMemoryStore>();
    base::SetLogSink(&log_);
    base::SetLogLevel(base::LogLevel::kDebug);  // the debugging lines are checked too
  }

  void TearDown() override {
    base::SetLogSink(nullptr);
    base::SetLogLevel(base::LogLevel::kInfo);
    session::SessionStoreObj = {};
    db::Mgr.reset();
    settings_.Restore();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Stores a user through Mgr; the password is bcrypt-hashed unless empty.
  db::User SeedUser(std::string email, std::string_view password, std::string signup_method = "basic_auth",
                    std::int64_t email_verified_at = kVerifiedAt) {
    db::User user;
    user.Email = std::move(email);
    user.FirstName = "Jane";
    user.LastName = "";
    user.Image = "https://img.example.com/jane.png";
    user.SignupMethod = std::move(signup_method);
    user.EmailVerifiedAt = email_verified_at;
    if (!password.empty()) {
      auto hash = passwords::HashPassword(password);
      EXPECT_TRUE(hash);
      user.Password = hash ? *hash : "";
    }
    auto saved = db::Mgr->SaveUser(user);
    EXPECT_TRUE(saved) << saved.error().message();
    return saved ? *saved : user;
  }

  // A request to kHost, optionally with the session cookie and an Authorization header.
  static http::Request Request(std::string_view cookie_token = {}, std::string_view authorization = {}) {
    http::Request request;
    request.method = "POST";
    request.target = request.path = "/graphql";
    request.headers.Add("Host", kHost);
    if (!cookie_token.empty()) request.headers.Add("Cookie", "keyvane=" + std::string(cookie_token));
    if (!authorization.empty()) request.headers.Add("Authorization", authorization);
    return request;
  }
  static http::Request WithCookie(std::string_view token) { return Request(token); }
  static http::Request WithBearer(std::string_view token) {
    return Request({}, "Bearer " + std::string(token));
  }

  // Runs `resolver` with the request context of a request carrying `request`.
  template <class F>
  static auto Serve(http::Request request, F&& resolver) {
    using Result = decltype(resolver(std::declval<const RequestContext&>()));
    auto context = std::make_unique<http::Context>(std::move(request), nullptr);
    std::optional<Result> result;
    http::HandlersChain chain{request::RequestContextMiddleware(), [&](http::Context& c) {
                                result.emplace(resolver(request::RequestContextOf(c)));
                              }};
    context->SetHandlers(&chain);
    context->Next();
    return Served<Result>{std::move(*result), context->response()};
  }

  // Opens a session for `user` as a login does (as of `now`); gives its access token.
  static std::string LogIn(const db::User& user, std::int64_t now = jwt::UnixNow()) {
    http::Context http(Request(), nullptr);
    auto made = StartSession(http, {user.Email, std::to_string(user.ID)}, now);
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->token : "";
  }

  // The "sid" claim of `token`.
  static std::string SidOf(std::string_view token) { return tokens::VerifyAuthToken(token, 0).claims.sid; }

  std::string Log() const { return log_.str(); }

 protected:
  // Settings a test changes; all are put back at TearDown.
  constants::ScopedSettings settings_;

 private:
  std::filesystem::path dir_;
  std::ostringstream log_;
};

}  // namespace keyvane::resolvers::testing
