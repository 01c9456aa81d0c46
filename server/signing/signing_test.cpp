#include "server/signing/signing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "server/constants/constants.h"
#include "server/constants/scoped_settings.h"
#include "server/db/db.h"
#include "server/tokens/auth_token.h"
#include "server/tokens/signing_keys.h"

namespace keyvane::signing {
namespace {

constexpr std::int64_t kT = 1'766'000'000;
constexpr std::int64_t kDay = 86400;

// A real SQLite file as the shared database, ES256 as the method.
class SigningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) / ("signing_test_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto manager = db::OpenDatabase("sqlit", (dir_ / "keyvane.db").string(), 2);
    ASSERT_TRUE(manager) << manager.error().message();
    db::Mgr = std::move(*manager);
    settings_.Set(constants::JWT_TYPE, "ES256");
    settings_.Set(constants::JWT_SECRET, "");
    settings_.Set(constants::JWT_KEY_ROTATION_DAYS, 90.0);
    settings_.Set(constants::KeyvaneURL, constants::SetKeyvaneURL, "https://auth.example.com");
  }
  void TearDown() override {
    tokens::InstallSigningKeys(jwt::KeySet());
    db::Mgr.reset();
    std::filesystem::remove_all(dir_);
  }

  static std::vector<db::SigningKey> Stored() {
    return db::Mgr->GetSigningKeys().value_or(std::vector<db::SigningKey>{});
  }
  static std::vector<std::string> InstalledKids() {
    std::vector<std::string> kids;
    for (const jwt::Key& key : tokens::InstalledSigningKeys().keys()) kids.push_back(key.kid());
    return kids;
  }
  static std::string Token(std::int64_t now) {
    return tokens::CreateAuthToken({"ann@example.com", "42"}, enums::TokenType::kRefreshToken, "s", now)
        ->token;
  }

  std::filesystem::path dir_;
  constants::ScopedSettings settings_;
};

// The first start makes and stores the key; a restart (or a second instance)
// reads the same key back and makes none.
TEST_F(SigningTest, FirstStartStoresOneKeyThatLaterStartsReuse) {
  ASSERT_TRUE(SyncSigningKeys(kT));
  std::vector<db::SigningKey> stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Generation, 1);
  EXPECT_EQ(stored[0].Algorithm, "ES256");
  EXPECT_EQ(stored[0].Created, kT);
  EXPECT_EQ(InstalledKids(), std::vector<std::string>{stored[0].Kid});
  const std::string token = Token(kT);

  tokens::InstallSigningKeys(jwt::KeySet());  // as a fresh process
  ASSERT_TRUE(SyncSigningKeys(kT + 10));
  EXPECT_EQ(Stored(), stored);
  EXPECT_TRUE(tokens::VerifyAuthToken(token, kT + 10).ok());
}

// A rotation makes a new current key at once; the old one verifies until the
// longest-lived token it signed has expired, then it is gone from the set
// and from the table.
TEST_F(SigningTest, RotationKeepsTheOldKeyUntilItsTokensExpire) {
  settings_.Set(constants::JWT_KEY_ROTATION_DAYS, 0.0);  // only the administrator rotates here
  ASSERT_TRUE(SyncSigningKeys(kT));
  const std::string old_kid = Stored()[0].Kid;
  const std::string old_token = Token(kT);
  ASSERT_TRUE(RotateSigningKey(kT + 100));
  std::vector<db::SigningKey> stored = Stored();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].Generation, 2);
  EXPECT_EQ(stored[1].Kid, old_kid);
  EXPECT_EQ(stored[1].Retired, kT + 100 + RetireAfterSeconds());
  EXPECT_EQ(InstalledKids(), (std::vector<std::string>{stored[0].Kid, old_kid}));
  const std::string new_token = Token(kT + 100);
  EXPECT_NE(new_token, old_token);
  EXPECT_TRUE(tokens::VerifyAuthToken(old_token, kT + 100).ok());
  EXPECT_TRUE(tokens::VerifyAuthToken(new_token, kT + 100).ok());
  // The refresh token signed just before the rotation is still good at its last second.
  const std::int64_t last = kT + tokens::kRefreshTokenLifetimeSeconds;
  ASSERT_TRUE(SyncSigningKeys(last));
  EXPECT_TRUE(tokens::VerifyAuthToken(old_token, last).ok());

  const std::int64_t retired = kT + 100 + RetireAfterSeconds();
  ASSERT_TRUE(SyncSigningKeys(retired));
  EXPECT_EQ(InstalledKids(), std::vector<std::string>{stored[0].Kid});
  EXPECT_EQ(Stored().size(), 1u);
  EXPECT_FALSE(tokens::VerifyAuthToken(old_token, kT + 200).ok());
}

TEST_F(SigningTest, AutomaticRotationByAge) {
  settings_.Set(constants::JWT_KEY_ROTATION_DAYS, 2.0);
  ASSERT_TRUE(SyncSigningKeys(kT));
  ASSERT_TRUE(SyncSigningKeys(kT + 2 * kDay - 1));
  EXPECT_EQ(Stored().size(), 1u);
  ASSERT_TRUE(SyncSigningKeys(kT + 2 * kDay));
  ASSERT_EQ(Stored().size(), 2u);
  EXPECT_EQ(Stored()[0].Created, kT + 2 * kDay);
  // 0 switches it off.
  settings_.Set(constants::JWT_KEY_ROTATION_DAYS, 0.0);
  ASSERT_TRUE(SyncSigningKeys(kT + 400 * kDay));
  EXPECT_EQ(Stored()[0].Created, kT + 2 * kDay);
}

// Another JWT_TYPE gets a key of its own; the old key keeps verifying its tokens.
TEST_F(SigningTest, ChangingTheMethodRotates) {
  ASSERT_TRUE(SyncSigningKeys(kT));
  const std::string es256 = Token(kT);
  settings_.Set(constants::JWT_TYPE, "EdDSA");
  ASSERT_TRUE(SyncSigningKeys(kT + 1));
  ASSERT_EQ(Stored().size(), 2u);
  EXPECT_EQ(Stored()[0].Algorithm, "EdDSA");
  EXPECT_TRUE(tokens::VerifyAuthToken(es256, kT + 1).ok());
  EXPECT_TRUE(tokens::VerifyAuthToken(Token(kT + 1), kT + 1).ok());
}

TEST_F(SigningTest, RotationRefusedWhereThereIsNothingToRotate) {
  settings_.Set(constants::JWT_PRIVATE_KEY, "@/nonexistent");
  EXPECT_EQ(RotateSigningKey(kT).error().message(), kKeyIsFixed);
  settings_.Set(constants::JWT_TYPE, "HS256");
  EXPECT_EQ(RotateSigningKey(kT).error().message(), kNotRotatable);
  EXPECT_TRUE(Stored().empty());
}

// A stored key that does not parse installs nothing (the previous set stays).
TEST_F(SigningTest, AStoredKeyThatDoesNotParseIsAnError) {
  ASSERT_TRUE(SyncSigningKeys(kT));
  const std::vector<std::string> before = InstalledKids();
  ASSERT_TRUE(db::Mgr->AddSigningKey({"bogus", 2, "ES256", "not a pem", kT + 1, 0}));
  base::Status st = SyncSigningKeys(kT + 2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stored signing key bogus: could not read the private key");
  EXPECT_EQ(InstalledKids(), before);
}

}  // namespace
}  // namespace keyvane::signing
