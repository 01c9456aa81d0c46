// Test support for the resolvers that mail links and change accounts (header
// only): the ResolverTest fixture plus the settings they read, a real SMTP
// server to receive their mail, a live session for a seeded user, and a
// Manager that can be told to fail one kind of write.
//
//   class ForgotPasswordTest : public resolvers::testing::AccountTest {};
//   TEST_F(ForgotPasswordTest, X) {
//     StartMailSink();
//     ... run the resolver ...
//     auto mails = Mails();   // waits until the background mail pool is idle
//   }
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "redis/testing/redis_server.h"
#include "server/constants/constants.h"
#include "server/db/db.h"
#include "server/mail/mail_pool.h"
#include "server/resolvers/resolver_test_support.h"
#include "server/session/session.h"
#include "server/tokens/auth_token.h"
#include "tests/support/smtp_sink.h"

namespace keyvane::resolvers::testing {

inline constexpr std::string_view kAdminSecret = "the-admin-secret";
inline constexpr std::string_view kSender = "keyvane@example.com";

// The real Manager, except for the calls a test tells it to fail, as a
// database fails (base::ErrorCode::kInternal, with the driver's text).
class FaultyManager : public db::Manager {
 public:
  explicit FaultyManager(std::unique_ptr<db::Manager> real) : real_(std::move(real)) {}

  bool fail_add_verification = false;
  bool fail_update_user = false;
  bool fail_lists = false;
  bool fail_lookups = false;        // GetUserByEmail, GetVerificationByEmail, GetVerificationByToken
  std::string fail_user_lookup_of;  // GetUserByEmail of this address only

  // What a lookup fails with: libpq's words for a server that went away.
  static constexpr std::string_view kLookupFailure =
      "connection to server at \"127.0.0.1\", port 5432 failed: Connection refused";
  bool fail_user_lookup = false;  // as a database that stopped answering
  bool hide_users = false;        // every user lookup finds nothing

  base::Result<db::VerificationRequest> AddVerification(const db::VerificationRequest& request) override {
    if (fail_add_verification) return Failure("database is locked");
    return real_->AddVerification(request);
  }
  base::Status DeleteToken(const std::string& email) override { return real_->DeleteToken(email); }
  base::Result<bool> ConsumeVerification(const std::string& token) override {
    return real_->ConsumeVerification(token);
  }
  base::Result<db::User> GetUserByEmail(const std::string& email) override {
    if (fail_lookups || email == fail_user_lookup_of) return Failure(kLookupFailure);
    if (fail_user_lookup) return base::Fail(base::Error::Timeout("database statement timed out"));
    if (hide_users) return base::Fail(base::Error::NotFound("record not found"));
    return real_->GetUserByEmail(email);
  }
  base::Result<std::vector<db::User>> GetUsers() override {
    if (fail_lists) return Failure("no such table: keyvane_users");
    return real_->GetUsers();
  }
  base::Result<db::VerificationRequest> GetVerificationByEmail(const std::string& email) override {
    if (fail_lookups) return Failure(kLookupFailure);
    return real_->GetVerificationByEmail(email);
  }
  base::Result<db::VerificationRequest> GetVerificationByToken(const std::string& token) override {
    if (fail_lookups) return Failure(kLookupFailure);
    return real_->GetVerificationByToken(token);
  }
  base::Result<std::vector<db::VerificationRequest>> GetVerificationRequests() override {
    if (fail_lists) return Failure("no such table: keyvane_verification_requests");
    return real_->GetVerificationRequests();
  }
  base::Result<db::User> SaveUser(const db::User& user) override { return real_->SaveUser(user); }
  base::Result<std::optional<db::User>> SaveSignup(const db::User& user) override {
    return real_->SaveSignup(user);
  }
  base::Result<bool> UndoSignup(const db::User& user) override { return real_->UndoSignup(user); }
  base::Result<db::EmailProof> GetEmailProof(std::uint64_t user_id) override {
    return real_->GetEmailProof(user_id);
  }
  base::Status RecordEmailProof(const db::EmailProof& proof) override {
    return real_->RecordEmailProof(proof);
  }
  base::Status MarkEstablished(std::uint64_t user_id) override { return real_->MarkEstablished(user_id); }
  base::Result<db::User> UpdateUser(const db::User& user) override {
    if (fail_update_user) return Failure("UNIQUE constraint failed: keyvane_users.email");
    return real_->UpdateUser(user);
  }
  base::Status SetMailStatus(const std::string& token, db::MailStatus status) override {
    return real_->SetMailStatus(token, status);
  }
  base::Status UpdateVerificationTime(std::int64_t time, std::uint64_t user_id) override {
    return real_->UpdateVerificationTime(time, user_id);
  }

 private:
  static std::unexpected<base::Error> Failure(std::string_view text) {
    return base::Fail(base::Error::Internal(std::string(text)));
  }

  std::unique_ptr<db::Manager> real_;
};

class AccountTest : public ResolverTest {
 protected:
  void SetUp() override {
    ResolverTest::SetUp();
    settings_.Set(constants::ADMIN_SECRET, kAdminSecret);
    settings_.Set(constants::FORGOT_PASSWORD_URI, "reset-password");
    settings_.Set(constants::KeyvaneURL, constants::SetKeyvaneURL, "https://auth.example.com:8080");
    settings_.Set(constants::ALLOWED_ORIGINS, std::vector<std::string>{"*"});
    settings_.Set(constants::SENDER_EMAIL, kSender);
    settings_.Set(constants::SENDER_PASSWORD, "sender-password");
    // Until a test starts a sink, mail goes to a closed port and fails at once.
    settings_.Set(constants::SMTP_HOST, "127.0.0.1");
    settings_.Set(constants::SMTP_PORT, std::to_string(redis::testing::FreePort()));
  }

  void TearDown() override {
    // No mail of this test may still be logging into the fixture's sink.
    mail::BackgroundMail().WaitIdle();
    sink_.reset();
    ResolverTest::TearDown();
  }

  // Sends the mail of the rest of the test to a real SMTP server.
  void StartMailSink() {
    sink_ = std::make_unique<test_support::SmtpSink>(test_support::SmtpSinkOptions{
        .auth = std::string(kSender) + ":sender-password", .auth_over_plain = true});
    ASSERT_TRUE(sink_->ok()) << sink_->error();
    settings_.Set(constants::SMTP_PORT, sink_->port_text());
  }

  // The mails received so far, once the background pool has nothing left to send.
  std::vector<test_support::SinkMessage> Mails() {
    mail::BackgroundMail().WaitIdle();
    return sink_ ? sink_->Messages() : std::vector<test_support::SinkMessage>{};
  }

  // Replaces Mgr by a FaultyManager over the same database.
  FaultyManager& Faulty() {
    auto faulty = std::make_unique<FaultyManager>(std::move(db::Mgr));
    FaultyManager& ref = *faulty;
    db::Mgr = std::move(faulty);
    return ref;
  }

  // A request carrying the administrator's header with `secret`.
  static http::Request AsAdmin(std::string_view secret = kAdminSecret) {
    http::Request request = Request();
    request.headers.Add("x-keyvane-admin-secret", secret);
    return request;
  }

  static db::User Stored(const std::string& email) {
    auto user = db::Mgr->GetUserByEmail(email);
    EXPECT_TRUE(user) << email;
    return user ? *user : db::User{};
  }

 private:
  std::unique_ptr<test_support::SmtpSink> sink_;
};

}  // namespace keyvane::resolvers::testing
