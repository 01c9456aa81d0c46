/*
 * Checks webhook signing, secret sealing, receiver URLs, payloads and the retry schedule by
 * calling their functions directly, and delivery end to end through a fixture. In the fixture an
 * event goes from Enqueue into a database file, is claimed and sent by a Deliverer, and is then
 * read back both from the fake server's requests and from the store's delivery log. The encryption
 * key has to be set before a receiver is registered, because registering seals its secret.
 */
#include "server/webhooks/webhooks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "base/codec.h"
#include "oauth2/testing/fake_server.h"
#include "server/constants/constants.h"
#include "server/constants/scoped_settings.h"
#include "server/db/webhook_store.h"
#include "server/webhooks/deliverer.h"

namespace keyvane::webhooks {
namespace {

using oauth2::testing::FakeServer;
using oauth2::testing::ReceivedRequest;

// The example of the Standard Webhooks documents.
TEST(WebhookSignatureTest, KnownVector) {
  // The signature covers the exact bytes of id, timestamp and body, so even the space after the
  // colon in the body is part of the expected value.
  auto signature = Sign("whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw", "msg_p5jXN8AQM9LWM0D4loKWxJek", 1614265330,
                        R"({"test": 2432232314})");
  ASSERT_TRUE(signature);
  EXPECT_EQ(*signature, "v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE=");
  // First a secret without its prefix, then one whose prefix is right but whose rest is not
  // base64.
  EXPECT_FALSE(Sign("MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw", "id", 1, "{}"));
  EXPECT_FALSE(Sign("whsec_!!!", "id", 1, "{}"));
  const std::string secret = NewSecret();
  EXPECT_TRUE(secret.starts_with("whsec_"));
  // Skips the 6 characters of "whsec_"; the rest must decode to the 24 random bytes.
  EXPECT_EQ(base::Base64Decode(secret.substr(6))->size(), 24u);
  EXPECT_NE(NewSecret(), secret);
}

// The arguments are the attempts made so far, the event's time and the current time. The delay
// counts from the current time: 5 s after the first attempt, then 30 s (5 + 30 = 35), then 120 s
// (35 + 120 = 155). After the twelfth it is 43200 s: from 40000 that gives 83200, still within the
// day's 86400, but from 50000 it gives 93200, so there is no further attempt.
TEST(WebhookRetriesTest, BackOffForADay) {
  const std::int64_t t0 = 1'800'000'000;
  EXPECT_EQ(NextAttempt(1, t0, t0), t0 + 5);
  EXPECT_EQ(NextAttempt(2, t0, t0 + 5), t0 + 35);
  EXPECT_EQ(NextAttempt(3, t0, t0 + 35), t0 + 155);
  EXPECT_EQ(NextAttempt(12, t0, t0 + 40000), t0 + 40000 + 43200);
  EXPECT_EQ(NextAttempt(12, t0, t0 + 50000), std::nullopt) << "past a day from the event";
}

TEST(WebhookSecretTest, SealedUnderTheSettingAndBoundToTheReceiver) {
  constants::ScopedSettings settings;
  // An empty key counts as not set, so sealing fails rather than using it.
  settings.Set(constants::WEBHOOK_ENCRYPTION_KEY, std::string());
  EXPECT_FALSE(SealSecret("whsec_x", 1));
  settings.Set(constants::WEBHOOK_ENCRYPTION_KEY, std::string("operator key"));
  auto sealed = SealSecret("whsec_abc", 1);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(OpenSecret(*sealed, 1), "whsec_abc");
  EXPECT_FALSE(OpenSecret(*sealed, 2)) << "another receiver's row";
  settings.Set(constants::WEBHOOK_ENCRYPTION_KEY, std::string("another key"));
  // Changing the setting leaves secrets sealed under the earlier key unreadable.
  EXPECT_FALSE(OpenSecret(*sealed, 1));
}

TEST(WebhookURLTest, OnlyPublicHttpReceivers) {
  constants::ScopedSettings settings;
  settings.Set(constants::WEBHOOK_ALLOW_PRIVATE, false);
  // Covers a wrong scheme, user information, a relative URL, an empty host, loopback, private and
  // link-local addresses, a name that resolves to loopback, and a fragment.
  for (const char* url :
       {"ftp://example.com/x", "https://user:pw@example.com/", "/relative", "https://",
        "http://127.0.0.1:9/hook", "http://localhost/hook", "http://10.0.0.8/hook", "http://[::1]/hook",
        "http://169.254.169.254/latest", "https://example.com/#frag"}) {
    EXPECT_FALSE(CheckReceiverURL(url)) << url;
  }
  // A literal address, so the check does not depend on name resolution.
  EXPECT_TRUE(CheckReceiverURL("https://93.184.215.14/hook"));
  settings.Set(constants::WEBHOOK_ALLOW_PRIVATE, true);
  EXPECT_TRUE(CheckReceiverURL("http://127.0.0.1:9/hook"));
  EXPECT_FALSE(CheckReceiverURL("ftp://127.0.0.1/x")) << "the scheme still counts";
}

TEST(WebhookPayloadTest, UserWithoutSecrets) {
  db::User user;
  user.ID = 7;
  user.FirstName = "Ada";
  user.Email = "ada@example.com";
  user.Password = "$2b$10$hash";
  user.SignupMethod = "basic_auth";
  // Any set time is enough here: the payload carries only the boolean emailVerified.
  user.EmailVerifiedAt = 5;
  user.CreatedAt = 3;
  boost::json::value v = boost::json::parse(Payload("user.signed_in", user, 1'800'000'000, "sid-1"));
  EXPECT_EQ(v.at("type"), "user.signed_in");
  EXPECT_EQ(v.at("timestamp"), "2027-01-15T08:00:00Z");
  const auto& u = v.at("data").at("user");
  EXPECT_EQ(u.at("id"), "7");
  EXPECT_EQ(u.at("email"), "ada@example.com");
  EXPECT_EQ(u.at("emailVerified"), true);
  EXPECT_EQ(v.at("data").at("session").at("id"), "sid-1");
  // Searches the whole serialized text, so the hash would be found under any key.
  EXPECT_EQ(boost::json::serialize(v).find("$2b$"), std::string::npos);
}

// Senders over a real SQLite file and a receiver on loopback.
class DelivererTest : public ::testing::Test {
 protected:
  // The process id in the directory name keeps test processes running at the same time apart.
  // Private addresses are allowed because the fake receiver listens on loopback.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("webhooks_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    settings_.Set(constants::WEBHOOK_ENCRYPTION_KEY, std::string("test key"));
    settings_.Set(constants::WEBHOOK_ALLOW_PRIVATE, true);
    auto manager = db::OpenDatabase("sqlit", (dir_ / "keyvane.db").string(), 4);
    ASSERT_TRUE(manager) << manager.error().message();
    manager_ = std::move(*manager);
    store_ = std::make_unique<db::WebhookStore>(*manager_);
    ASSERT_TRUE(store_->CreateTables());
  }
  void TearDown() override {
    // The store was built on the manager, so it goes first, and the files are removed only after
    // both are gone.
    store_.reset();
    manager_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Sealing binds the secret to the receiver's id, so Add is given a callback to seal it once the
  // id is known. The plain secret is kept here for recomputing signatures.
  db::Webhook Register(const std::string& url, std::vector<std::string> events) {
    secret_ = NewSecret();
    auto added = store_->Add({.url = url, .events = std::move(events), .sealed_secret = {}, .created_at = 1},
                             [&](std::uint64_t id) { return SealSecret(secret_, id); });
    EXPECT_TRUE(added) << added.error().message();
    secrets_[added->id] = secret_;
    return *added;
  }

  // Polls for about 5 s at most (500 times 10 ms) and returns either way, so the caller must still
  // check the outcome.
  void WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::filesystem::path dir_;
  constants::ScopedSettings settings_;
  std::unique_ptr<db::Manager> manager_;
  std::unique_ptr<db::WebhookStore> store_;
  std::string secret_;  // of the receiver registered last
  std::map<std::uint64_t, std::string> secrets_;
};

// Every queued event reaches its receiver once, signed, even with several
// senders (and so several instances) claiming at the same time; receivers
// not subscribed to a type get nothing.
TEST_F(DelivererTest, EachEventOnceSignedToItsSubscribers) {
  FakeServer server(
      [](const ReceivedRequest&) { return "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"; });
  db::Webhook hook = Register(server.url() + "/hook", {"user.created", "user.signed_in"});
  Register(server.url() + "/other", {"user.deleted"});
  const std::int64_t now = std::time(nullptr);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(store_->Enqueue("msg_" + std::to_string(i), i % 2 ? "user.created" : "user.signed_in",
                                R"({"n":)" + std::to_string(i) + "}", now));
  }
  // In a LIKE pattern the underscore of "user.signed_in" would match the X.
  ASSERT_TRUE(store_->Enqueue("msg_x", "user.signedXin", "{}", now)) << "no LIKE wildcard matches it";
  {
    Deliverer a(*store_, 3, std::chrono::milliseconds(20)), b(*store_, 3, std::chrono::milliseconds(20));
    // Waits for the store as well as the server, since a request arrives before its result is
    // recorded. Leaving the block destroys both deliverers before anything is inspected.
    WaitFor([&] { return server.requests().size() >= 20 && *store_->Pending(hook.id) == 0; });
  }
  std::vector<ReceivedRequest> got = server.requests();
  ASSERT_EQ(got.size(), 20u);
  std::set<std::string> ids;
  for (const ReceivedRequest& r : got) {
    EXPECT_EQ(r.target, "/hook");
    ids.insert(r.Header("webhook-id"));
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    // Recomputed from the headers and body as received; secret_ now belongs to the second
    // receiver, hence the lookup by id.
    EXPECT_EQ(r.Header("webhook-signature"), *Sign(secrets_[hook.id], r.Header("webhook-id"),
                                                   std::stoll(r.Header("webhook-timestamp")), r.body));
  }
  EXPECT_EQ(ids.size(), 20u) << "each event once";
  auto log = store_->Deliveries(hook.id, 100, 0);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->size(), 20u);
  for (const auto& d : *log) EXPECT_TRUE(d.delivered);
}

// The signature verifies under the receiver's secret; a receiver that fails
// gets the event again later, and the log shows each attempt.
TEST_F(DelivererTest, SignedAndRetriedWithALog) {
  std::atomic<int> calls{0};
  // Only the first request fails, so the second attempt must succeed.
  FakeServer server([&](const ReceivedRequest&) {
    return ++calls == 1 ? "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                        : "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  });
  db::Webhook hook = Register(server.url() + "/hook", {"user.created"});
  const std::int64_t now = std::time(nullptr);
  ASSERT_TRUE(store_->Enqueue("msg_1", "user.created", R"({"a":1})", now));
  Deliverer senders(*store_, 1, std::chrono::milliseconds(20));
  auto item = store_->Claim(now, kClaimSeconds);
  ASSERT_TRUE(item);
  if (*item) senders.Deliver(**item);  // a sender may have claimed it first: then it did the same
  // Covers the case where the background sender won the claim and is still sending.
  WaitFor([&] { return calls >= 1; });
  ASSERT_EQ(server.requests().size(), 1u);
  const ReceivedRequest first = server.requests()[0];
  EXPECT_EQ(first.body, R"({"a":1})");
  EXPECT_EQ(first.Header("webhook-signature"),
            *Sign(secret_, "msg_1", std::stoll(first.Header("webhook-timestamp")), first.body));
  EXPECT_EQ(*store_->Pending(hook.id), 1) << "due again in 5 s";
  auto log = store_->Deliveries(hook.id, 10, 0);
  ASSERT_EQ(log->size(), 1u);
  EXPECT_FALSE((*log)[0].delivered);
  EXPECT_EQ((*log)[0].status_code, 500);
  EXPECT_EQ((*log)[0].error, "the receiver answered 500");
  // Its second attempt, claimed once it is due.
  auto again = store_->Claim(now + 6, kClaimSeconds);
  // Passing a time 6 s ahead makes the retry due without waiting for it.
  ASSERT_TRUE(again && *again);
  // The claimed item counts the attempts already made, while the log below numbers this one 2.
  EXPECT_EQ((*again)->attempts, 1);
  senders.Deliver(**again);
  EXPECT_EQ(*store_->Pending(hook.id), 0);
  log = store_->Deliveries(hook.id, 10, 0);
  ASSERT_EQ(log->size(), 2u);
  EXPECT_TRUE((*log)[0].delivered) << "newest first";
  EXPECT_EQ((*log)[0].attempt, 2);
  EXPECT_EQ((*log)[0].event_id, "msg_1");
}

}  // namespace
}  // namespace keyvane::webhooks
