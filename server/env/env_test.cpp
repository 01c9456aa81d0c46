/*
 * Runs LoadSettings under controlled environments and checks the globals it leaves in
 * keyvane::constants, or the Stop it returns. A fixture helper lays the variables of a case over a
 * set of mandatory values, writes the result into the process environment and loads. An empty
 * optional means success, which is why the checks read ASSERT_FALSE(Load(...)). Environment,
 * working directory and settings belong to the whole process, so the tests cannot run as threads
 * side by side.
 */
#include "server/env/env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "server/constants/constants.h"

namespace keyvane::env {
namespace {

namespace c = keyvane::constants;

// The names cleared before each load. A setting absent from this list could carry over from the
// caller's shell or an earlier case, so a new variable used in a test belongs here too.
const char* kVariables[] = {"ADMIN_SECRET",
                            "ENV",
                            "DATABASE_TYPE",
                            "DATABASE_URL",
                            "SMTP_HOST",
                            "SMTP_PORT",
                            "SENDER_EMAIL",
                            "SENDER_PASSWORD",
                            "SMTP_SECURITY",
                            "SMTP_LOCAL_NAME",
                            "SMTP_USERNAME",
                            "SMTP_INSECURE_SKIP_VERIFY",
                            "SENDER_NAME",
                            "JWT_SECRET",
                            "JWT_TYPE",
                            "KEYVANE_URL",
                            "PORT",
                            "REDIS_URL",
                            "COOKIE_NAME",
                            "FORGOT_PASSWORD_URI",
                            "DISABLE_BASIC_AUTHENTICATION",
                            "DISABLE_EMAIL_VERICATION",
                            "ALLOWED_ORIGINS",
                            "JWT_PRIVATE_KEY",
                            "JWT_AUDIENCE",
                            "JWT_KEY_ROTATION_DAYS",
                            "SQLITE_USER_CACHE",
                            "MFA_ENCRYPTION_KEY",
                            "KEYVANE_URL"};

// Each test runs in an empty directory with only the variables it sets.
class EnvTest : public ::testing::Test {
 protected:
  // The process id keeps test processes running at the same time apart. The old working directory
  // must be read before the switch, and the switch must precede the removal: ".env" is a relative
  // path, and the file deleted would otherwise be one where the tests were started.
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) / ("env_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    std::filesystem::remove(".env");
    for (const char* v : kVariables) unsetenv(v);
  }
  // Without this the next SetUp would record the temporary directory as the one to return to.
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  // Loads with `vars` laid over the base values, so a case names only what differs. An empty
  // string and "<unset>" are different inputs: the first sets the variable to nothing, the second
  // removes it, even when the base has a value for it. A .env file written beforehand is left in
  // place.
  std::optional<Stop> Load(std::map<std::string, std::string> vars, std::vector<std::string> args = {}) {
    std::map<std::string, std::string> base = {{"ADMIN_SECRET", "admin"},
                                               {"DATABASE_TYPE", "sqlit"},
                                               {"DATABASE_URL", "x.db"},
                                               {"JWT_SECRET", "k"},
                                               {"KEYVANE_URL", "https://auth.example.com"}};
    for (auto& [k, v] : vars) base[k] = v;
    // Clears what the previous call set; a later case would otherwise see leftovers, such as the
    // SMTP_HOST of the case before.
    for (const char* v : kVariables) unsetenv(v);
    for (auto& [k, v] : base) {
      if (v == "<unset>")
        unsetenv(k.c_str());
      else
        setenv(k.c_str(), v.c_str(), 1);
    }
    return LoadSettings(args);
  }

  std::filesystem::path dir_, old_cwd_;
};

TEST_F(EnvTest, AllowedOrigins) {
  struct Case {
    std::string value;
    std::vector<std::string> want;
  } cases[] = {
      {"<unset>", {"*"}},
      {"", {"*"}},
      {" , ,, ", {"*"}},
      {" a.example.com , ,b.example.org,", {"a.example.com", "b.example.org"}},
      {"*,https://x.y", {"*", "https://x.y"}},
  };
  for (const auto& cs : cases) {
    ASSERT_FALSE(Load({{"ALLOWED_ORIGINS", cs.value}})) << cs.value;
    EXPECT_EQ(c::ALLOWED_ORIGINS, cs.want) << cs.value;
  }
}

TEST_F(EnvTest, SlashNormalisation) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::vector<std::string> args;
    std::string keyvane_url, forgot_uri;
  } cases[] = {
      {{{"KEYVANE_URL", "https://a.b/"}}, {}, "https://a.b", ""},
      {{{"KEYVANE_URL", "https://a.b//"}}, {}, "https://a.b/", ""},
      {{{"KEYVANE_URL", "https://a.b"}}, {"--KEYVANE_URL=https://c.d//"}, "https://c.d//", ""},
      {{{"KEYVANE_URL", "https://a.b/"}}, {"-KEYVANE_URL", ""}, "https://a.b", ""},
      {{{"FORGOT_PASSWORD_URI", "/reset"}}, {}, "https://auth.example.com", "reset"},
      {{{"FORGOT_PASSWORD_URI", "//reset"}}, {}, "https://auth.example.com", "/reset"},
      {{{"FORGOT_PASSWORD_URI", "reset/"}}, {}, "https://auth.example.com", "reset/"},
  };
  for (const auto& cs : cases) {
    ASSERT_FALSE(Load(cs.vars, cs.args));
    EXPECT_EQ(c::KeyvaneURL(), cs.keyvane_url);
    EXPECT_EQ(c::FORGOT_PASSWORD_URI, cs.forgot_uri);
  }
}

// DISABLE_EMAIL_VERICATION is derived when it has no value and basic authentication is exactly
// "false", its default. It becomes "false" when host, port, sender and password are present, or,
// with SMTP_SECURITY "none", without the password. The first case with port 587 thus yields "true"
// for want of a password.
TEST_F(EnvTest, SwitchesAndDerivation) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string basic, email;
  } cases[] = {
      // No mail server: verification is switched off.
      {{}, "false", "true"},
      {{{"SMTP_HOST", "h"}, {"SMTP_PORT", "587"}, {"SENDER_EMAIL", "e"}}, "false", "true"},
      {{{"SMTP_HOST", "h"}, {"SMTP_PORT", "587"}, {"SENDER_EMAIL", "e"}, {"SENDER_PASSWORD", "p"}},
       "false",
       "false"},
      {{{"SMTP_HOST", "h"}, {"SMTP_PORT", "465"}, {"SENDER_EMAIL", "e"}, {"SMTP_SECURITY", "tls"}},
       "false",
       "true"},
      // A relay without AUTH: a host and a sender are enough.
      {{{"SMTP_HOST", "h"}, {"SMTP_PORT", "25"}, {"SENDER_EMAIL", "e"}, {"SMTP_SECURITY", "none"}},
       "false",
       "false"},
      {{{"SMTP_HOST", "h"}, {"SMTP_PORT", "25"}, {"SMTP_SECURITY", "none"}}, "false", "true"},
      // Basic authentication not exactly "false": no derivation, stays empty.
      {{{"DISABLE_BASIC_AUTHENTICATION", "true"}}, "true", ""},
      {{{"DISABLE_BASIC_AUTHENTICATION", "False"}}, "False", ""},
      // An explicit value is kept as it is.
      {{{"DISABLE_EMAIL_VERICATION", "TRUE"}}, "false", "TRUE"},
  };
  for (const auto& cs : cases) {
    ASSERT_FALSE(Load(cs.vars));
    EXPECT_EQ(c::DISABLE_BASIC_AUTHENTICATION, cs.basic);
    EXPECT_EQ(c::DISABLE_EMAIL_VERICATION, cs.email);
  }
  EXPECT_FALSE(c::IsOn("TRUE"));
  EXPECT_FALSE(c::IsOn("1"));
  EXPECT_TRUE(c::IsOn("true"));
}

TEST_F(EnvTest, DefaultsAndMode) {
  ASSERT_FALSE(Load({}));
  EXPECT_EQ(c::ENV, "production");
  EXPECT_TRUE(c::IS_PROD);
  EXPECT_EQ(c::JWT_TYPE, "HS256");
  EXPECT_EQ(c::COOKIE_NAME, "keyvane");
  EXPECT_FALSE(c::VERSION.empty());
  // The mode is compared with case, so "Production" loads without complaint and still does not
  // count as production.
  ASSERT_FALSE(Load({{"ENV", "Production"}}));
  EXPECT_FALSE(c::IS_PROD);
}

// Where a case breaks two settings, the message shows which check comes first. The admin secret is
// tested before the command line, so even "-h" yields "root admin secret is required". The
// database checks follow the options, URL before type, then the JWT secret, then KEYVANE_URL.
// Reordering the checks in LoadSettings changes these results.
TEST_F(EnvTest, StopsInOrder) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{{"ADMIN_SECRET", ""}, {"DATABASE_URL", ""}}, {"-h"}, 2, "root admin secret is required"},
      {{{"DATABASE_URL", ""}, {"DATABASE_TYPE", ""}}, {}, 2, "Database url is required"},
      {{{"DATABASE_TYPE", ""}, {"JWT_SECRET", ""}}, {}, 2, "Database type is required"},
      {{{"DATABASE_URL", ""}}, {"-database_url="}, 2, "Database url is required"},
      {{{"JWT_SECRET", ""}, {"KEYVANE_URL", ""}}, {}, 2, "jwt secret is required"},
      {{{"KEYVANE_URL", ""}, {"JWT_TYPE", "RS256"}}, {}, 2, "KEYVANE_URL is required in production"},
      {{{"KEYVANE_URL", "<unset>"}, {"ENV", "production"}}, {}, 2, "KEYVANE_URL is required in production"},
      {{{"JWT_TYPE", "PS256"}}, {}, 2, "unsupported jwt type: PS256"},
      {{{"JWT_TYPE", "none"}}, {}, 2, "unsupported jwt type: none"},
      {{{"JWT_TYPE", "es256"}}, {}, 2, "unsupported jwt type: es256"},
      {{{"JWT_TYPE", "HS256"}, {"JWT_SECRET", ""}}, {}, 2, "jwt secret is required"},
      // A mail server without a usable port would take every mail and send none.
      {{{"SMTP_HOST", "h"}},
       {},
       2,
       "SMTP_PORT is required with SMTP_HOST (587 for starttls, 465 for tls, 25 for a relay)"},
      {{{"SMTP_HOST", "h"}, {"SMTP_PORT", "smtp"}},
       {},
       2,
       "SMTP_PORT is not a port number (1 to 65535): \"smtp\""},
      {{{"SMTP_HOST", "h"}, {"SMTP_PORT", "0"}}, {}, 2, "SMTP_PORT is not a port number (1 to 65535): \"0\""},
      {{{"SMTP_HOST", "h"}, {"SMTP_PORT", "65536"}},
       {},
       2,
       "SMTP_PORT is not a port number (1 to 65535): \"65536\""},
      {{{"SMTP_HOST", "h"}, {"SMTP_PORT", " 25"}},
       {},
       2,
       "SMTP_PORT is not a port number (1 to 65535): \" 25\""},
      {{{"SMTP_SECURITY", "ssl"}}, {}, 2, "SMTP_SECURITY must be starttls, tls or none, not \"ssl\""},
      {{{"MFA_ENCRYPTION_KEY", std::string(31, 'k')}},
       {},
       2,
       "MFA_ENCRYPTION_KEY must be at least 32 characters"},
      {{{"SMTP_LOCAL_NAME", "a b\r\nRCPT"}},
       {},
       2,
       "SMTP_LOCAL_NAME is not a host name or an address in brackets: \"a b\r\nRCPT\""},
  };
  for (const auto& cs : cases) {
    auto stop = Load(cs.vars, cs.args);
    ASSERT_TRUE(stop) << cs.message;
    EXPECT_EQ(stop->status, cs.status);
    EXPECT_EQ(stop->message, cs.message);
  }
  // A key-pair method signs without a shared secret.
  for (const char* type : {"RS256", "RS384", "RS512", "ES256", "ES384", "EdDSA"}) {
    EXPECT_FALSE(Load({{"JWT_TYPE", type}, {"JWT_SECRET", ""}})) << type;
    EXPECT_EQ(c::JWT_TYPE, type);
  }
  // Outside production an empty KEYVANE_URL is filled by the first request;
  // in production the option can supply it.
  EXPECT_FALSE(Load({{"KEYVANE_URL", ""}, {"ENV", "development"}}));
  EXPECT_FALSE(Load({{"KEYVANE_URL", ""}}, {"-KEYVANE_URL=https://auth.example.com"}));
  // The options can supply what the environment lacks.
  EXPECT_FALSE(
      Load({{"DATABASE_URL", ""}, {"DATABASE_TYPE", ""}}, {"--database_url", "a.db", "-databse_type=sqlit"}));
  // Two option forms are covered: two dashes with the value as the next argument, and one dash
  // with the value after "=".
  EXPECT_EQ(c::DATABASE_URL, "a.db");
  // No mail server: its port does not matter.
  EXPECT_FALSE(Load({{"SMTP_PORT", "smtp"}}));
  for (const char* port : {"1", "25", "65535"})
    EXPECT_FALSE(Load({{"SMTP_HOST", "h"}, {"SMTP_PORT", port}})) << port;
  // A plain host name and bracketed IPv4 and IPv6 addresses pass, while the name in the table
  // fails with its spaces and line break.
  for (const char* name : {"mail.example.com", "[192.0.2.1]", "[::1]"}) {
    EXPECT_FALSE(Load({{"SMTP_LOCAL_NAME", name}})) << name;
  }
}

TEST_F(EnvTest, MailDefaults) {
  ASSERT_FALSE(Load({}));
  EXPECT_EQ(c::SMTP_SECURITY, "starttls");
  EXPECT_FALSE(c::SMTP_INSECURE_SKIP_VERIFY);
  EXPECT_EQ(c::SENDER_NAME, "Keyvane");
  ASSERT_FALSE(Load({{"SMTP_INSECURE_SKIP_VERIFY", "true"}, {"SENDER_NAME", ""}, {"SMTP_SECURITY", "tls"}}));
  EXPECT_TRUE(c::SMTP_INSECURE_SKIP_VERIFY);
  EXPECT_EQ(c::SENDER_NAME, "") << "an empty SENDER_NAME sends the bare address";
  EXPECT_EQ(c::SMTP_SECURITY, "tls");
  // Loading again with nothing set shows that the defaults are written on each load and do not
  // merely survive from the globals' initial values.
  ASSERT_FALSE(Load({}));
  EXPECT_EQ(c::SMTP_SECURITY, "starttls");
  EXPECT_EQ(c::SENDER_NAME, "Keyvane");
}

// Only "off" switches the cache off; anything else, unset included, puts it back on.
TEST_F(EnvTest, SqliteUserCacheSwitch) {
  for (const char* value : {"on", "<unset>", "", "OFF", "false"}) {
    // Switches the cache off first, so that the true checked below can only come from the second
    // load.
    ASSERT_FALSE(Load({{"SQLITE_USER_CACHE", "off"}}));
    EXPECT_FALSE(c::SQLITE_USER_CACHE);
    ASSERT_FALSE(Load({{"SQLITE_USER_CACHE", value}})) << value;
    EXPECT_TRUE(c::SQLITE_USER_CACHE) << value;
  }
}

// JWT_SECRET is set in both places and the environment wins; PORT comes from the file alone, since
// Load has unset it in the environment. COOKIE_NAME becomes "from-env-cookie" because
// ${JWT_SECRET} resolves to the winning value, not to the line above it in the file.
TEST_F(EnvTest, DotenvFileLosesToTheEnvironment) {
  std::ofstream(".env") << "export JWT_SECRET=from-file\nCOOKIE_NAME=\"${JWT_SECRET}-cookie\"\nPORT=9999\n";
  ASSERT_FALSE(Load({{"JWT_SECRET", "from-env"}}));
  EXPECT_EQ(c::JWT_SECRET, "from-env");
  EXPECT_EQ(c::COOKIE_NAME, "from-env-cookie");  // a reference sees the value in force
  EXPECT_EQ(c::PORT, "9999");
  // Drops the names that only the file supplied, so that neither can stay in the process
  // environment after this test.
  unsetenv("PORT");
  unsetenv("COOKIE_NAME");
}

}  // namespace
}  // namespace keyvane::env
