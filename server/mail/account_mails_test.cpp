#include "server/mail/account_mails.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/log.h"
#include "server/constants/constants.h"
#include "server/constants/messages.h"
#include "server/constants/scoped_settings.h"
#include "server/mail/mail_pool.h"
#include "tests/support/smtp_sink.h"

namespace keyvane::mail {
namespace {

namespace constants = keyvane::constants;

constexpr char kToken[] = "eyJhbGciOiJIUzI1NiJ9.eyJlbWFpbCI6ImFAeC50ZXN0In0.Zm9vYmFy-_x";

// Restores the settings that the tests change.
class MailSettings : public ::testing::Test {
 protected:
  void TearDown() override { base::SetLogSink(nullptr); }

  constants::ScopedSettings settings_;
};

using MailLinkTest = MailSettings;

TEST_F(MailLinkTest, VerificationLinkHasOneSlashWhateverTheBase) {
  struct Case {
    std::string base, link;
  } cases[] = {
      {"http://a.test", "http://a.test/verify_email?token="},
      {"http://a.test/", "http://a.test/verify_email?token="},
      {"http://a.test//", "http://a.test/verify_email?token="},
      {"https://a.test:8443/auth/", "https://a.test:8443/auth/verify_email?token="},
  };
  for (const Case& c : cases) {
    settings_.Set(constants::KeyvaneURL, constants::SetKeyvaneURL, c.base);
    auto link = VerificationLink(kToken);
    ASSERT_TRUE(link) << c.base;
    EXPECT_EQ(*link, c.link + kToken) << c.base;
  }
  settings_.Set(constants::KeyvaneURL, constants::SetKeyvaneURL, "");
  EXPECT_FALSE(VerificationLink(kToken));
}

// The reset link lands on a listed origin that names the request's host, with
// that entry's scheme and port; otherwise on KEYVANE_URL's scheme and host.
TEST_F(MailLinkTest, ForgotPasswordLink) {
  struct Case {
    std::vector<std::string> allowed;
    std::string keyvane_url, path, request_host, link;
  } cases[] = {
      // "*" lists no host: the request's Host never reaches the link.
      {{"*"}, "https://auth.test", "reset", "app.test:8080", "https://auth.test/reset?token="},
      {{"*"}, "https://auth.test", "/reset", "app.test", "https://auth.test/reset?token="},
      {{"*"}, "http://auth.test/", "//reset/page", "app.test", "http://auth.test/reset/page?token="},
      {{"*"}, "https://auth.test", "reset", "", "https://auth.test/reset?token="},
      // A listed host: the entry's scheme, host and port, never the request's port.
      {{"*", "https://app.test"},
       "https://auth.test",
       "reset",
       "app.test:6666",
       "https://app.test/reset?token="},
      {{"https://app.test"}, "https://auth.test", "/reset", "App.Test", "https://app.test/reset?token="},
      {{"http://app.test:3000"},
       "https://auth.test",
       "reset",
       "app.test",
       "http://app.test:3000/reset?token="},
      {{"http://localhost:3000", "http://localhost:4000"},
       "https://auth.test",
       "reset",
       "localhost:4000",
       "http://localhost:4000/reset?token="},
      {{"http://localhost:3000", "http://localhost:4000"},
       "https://auth.test",
       "reset",
       "localhost:6666",
       "http://localhost:3000/reset?token="},
      // A bare host: KEYVANE_URL's scheme, the port written in the entry.
      {{"app.test:8443"}, "http://auth.test", "reset", "app.test:6666", "http://app.test:8443/reset?token="},
      {{"app.test"}, "https://auth.test", "reset", "app.test:6666", "https://app.test/reset?token="},
      // Listed means the very host, not its domain.
      {{"https://app.test"},
       "https://auth.test",
       "reset",
       "www.app.test:3000",
       "https://auth.test/reset?token="},
      {{"https://app.test"}, "https://auth.test", "reset", "evil.test", "https://auth.test/reset?token="},
      {{"https://app.test"},
       "https://auth.test",
       "reset",
       "app.test.evil.test",
       "https://auth.test/reset?token="},
      {{"app.test"},
       "http://u:p@auth.test:9000/base/",
       "reset",
       "evil.test:80",
       "http://auth.test:9000/reset?token="},
  };
  for (const Case& c : cases) {
    settings_.Set(constants::ALLOWED_ORIGINS, c.allowed);
    settings_.Set(constants::KeyvaneURL, constants::SetKeyvaneURL, c.keyvane_url);
    settings_.Set(constants::FORGOT_PASSWORD_URI, c.path);
    auto link = ForgotPasswordLink(kToken, c.request_host);
    ASSERT_TRUE(link) << c.request_host;
    EXPECT_EQ(*link, c.link + kToken) << c.request_host << " via " << c.keyvane_url;
  }
  settings_.Set(constants::ALLOWED_ORIGINS, std::vector<std::string>{"app.test"});
  settings_.Set(constants::KeyvaneURL, constants::SetKeyvaneURL, "");
  EXPECT_FALSE(ForgotPasswordLink(kToken, "evil.test"));
}

// Without FORGOT_PASSWORD_URI the link opens the hosted reset page under
// KEYVANE_URL (its path included): a listed request host has no such page.
TEST_F(MailLinkTest, ForgotPasswordLinkDefaultsToTheHostedPage) {
  struct Case {
    std::string keyvane_url, request_host, link;
  } cases[] = {
      {"https://auth.test", "auth.test", "https://auth.test/app/reset?token="},
      {"https://auth.test/", "app.test:3000", "https://auth.test/app/reset?token="},
      {"http://auth.test:9000/base//", "evil.test", "http://auth.test:9000/base/app/reset?token="},
  };
  settings_.Set(constants::ALLOWED_ORIGINS, std::vector<std::string>{"https://app.test"});
  settings_.Set(constants::FORGOT_PASSWORD_URI, "");
  for (const Case& c : cases) {
    settings_.Set(constants::KeyvaneURL, constants::SetKeyvaneURL, c.keyvane_url);
    auto link = ForgotPasswordLink(kToken, c.request_host);
    ASSERT_TRUE(link) << c.keyvane_url;
    EXPECT_EQ(*link, c.link + kToken) << c.keyvane_url;
  }
  settings_.Set(constants::KeyvaneURL, constants::SetKeyvaneURL, "");
  EXPECT_FALSE(ForgotPasswordLink(kToken, "app.test"));
}

// The mails, sent to a real SMTP server and decoded there.
class MailTest : public MailSettings {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sink_.ok()) << sink_.error();
    settings_.Set(constants::SMTP_HOST, "localhost");
    settings_.Set(constants::SMTP_PORT, sink_.port_text());
    settings_.Set(constants::SENDER_EMAIL, "keyvane@sender.test");
    settings_.Set(constants::SENDER_PASSWORD, "mail-pass");
    settings_.Set(constants::KeyvaneURL, constants::SetKeyvaneURL, "https://auth.test/");
    settings_.Set(constants::FORGOT_PASSWORD_URI, "reset");
  }

  // The one mail received; checks what both mails share.
  test_support::SinkMessage OnlyMail(std::string_view subject) {
    auto mails = sink_.Messages();
    EXPECT_EQ(mails.size(), 1u);
    if (mails.empty()) return {};
    const auto& m = mails[0];
    EXPECT_EQ(m.mail_from, "keyvane@sender.test");
    EXPECT_EQ(m.rcpt_tos, std::vector<std::string>{"user@x.test"});
    EXPECT_EQ(m.Header("From"), "\"Keyvane\" <keyvane@sender.test>");
    EXPECT_EQ(m.Header("To"), "user@x.test");
    EXPECT_EQ(m.Header("Subject"), subject);
    EXPECT_TRUE(std::regex_match(
        m.Header("Date"),
        std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d \+0000)")))
        << m.Header("Date");
    EXPECT_TRUE(std::regex_match(m.Header("Message-ID"), std::regex(R"(<[0-9a-f]{32}@sender\.test>)")))
        << m.Header("Message-ID");
    EXPECT_TRUE(m.Header("Content-Type").starts_with("multipart/alternative; boundary="))
        << m.Header("Content-Type");
    EXPECT_EQ(m.parts, (std::vector<std::string>{"text/plain", "text/html"}));
    EXPECT_TRUE(m.body.starts_with("\r\n\t<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\""))
        << m.body;
    EXPECT_TRUE(m.body.ends_with("</html>\r\n\t")) << m.body;
    return m;
  }

  test_support::SmtpSink sink_{
      {.auth = "keyvane@sender.test:mail-pass", .auth_over_plain = true, .require_auth = true}};
};

TEST_F(MailTest, VerificationMail) {
  ASSERT_TRUE(SendVerificationMail("user@x.test", kToken));
  auto m = OnlyMail(messages::kVerificationMailSubject);
  EXPECT_NE(m.body.find("<h1>" + std::string(messages::kVerificationMailHeading) + "</h1>"),
            std::string::npos);
  std::string anchor = std::string("<a href=\"https://auth.test/verify_email?token=") + kToken + "\">" +
                       std::string(messages::kVerificationMailLink) + "</a>";
  EXPECT_NE(m.body.find(anchor), std::string::npos) << m.body;
  EXPECT_EQ(m.text,
            "Please verify your email by clicking on the link below\r\n\r\nClick here to verify: "
            "https://auth.test/verify_email?token=" +
                std::string(kToken) + "\r\n");
}

// The files shipped in templates/mail are the built-in texts, so an operator
// starts from what is sent today.
TEST(MailTemplatesTest, ShippedFilesAreTheBuiltInTexts) {
  constants::ScopedSettings settings;
  settings.Set(constants::MAIL_TEMPLATES_DIR, std::string(KEYVANE_SOURCE_DIR "/templates/mail"));
  struct Case {
    std::string_view stem, heading, link_text;
  } cases[] = {
      {"verify_email", messages::kVerificationMailHeading, messages::kVerificationMailLink},
      {"reset_password", messages::kResetMailHeading, messages::kResetMailLink},
  };
  for (const Case& c : cases) {
    MailTexts shipped = LoadMailTexts(c.stem, c.heading, c.link_text);
    MailTexts built_in = BuiltInMailTexts(c.heading, c.link_text);
    EXPECT_EQ(shipped.text, built_in.text) << c.stem;
    EXPECT_EQ(shipped.html, built_in.html) << c.stem;
  }
}

// An operator's files replace the built-in texts, each on its own; one
// without the link is not used.
TEST_F(MailTest, OperatorTemplatesReplaceTheTexts) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kv-mail-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "verify_email.txt") << "Hej!\nConfirm: {{link}}\n";
  std::ofstream(dir / "verify_email.html") << "<p>no link here</p>";
  std::ofstream(dir / "reset_password.html") << "<a href=\"{{link}}\">Byt l\xC3\xB6senord</a> {{link}}";
  settings_.Set(constants::MAIL_TEMPLATES_DIR, dir.string());
  std::ostringstream log;
  base::SetLogSink(&log);

  ASSERT_TRUE(SendVerificationMail("user@x.test", kToken));
  ASSERT_TRUE(SendForgotPasswordMail("user@x.test", kToken, ""));
  auto mails = sink_.Messages();
  ASSERT_EQ(mails.size(), 2u);
  const std::string verify = "https://auth.test/verify_email?token=" + std::string(kToken);
  const std::string reset = "https://auth.test/reset?token=" + std::string(kToken);
  EXPECT_EQ(mails[0].text, "Hej!\r\nConfirm: " + verify + "\r\n");
  EXPECT_NE(mails[0].body.find("<a href=\"" + verify + "\">"), std::string::npos) << "built-in HTML";
  EXPECT_NE(log.str().find("verify_email.html has no {{link}}: the built-in text is used"), std::string::npos)
      << log.str();
  EXPECT_EQ(mails[1].body, "<a href=\"" + reset + "\">Byt l\xC3\xB6senord</a> " + reset);
  EXPECT_NE(mails[1].text.find(": " + reset), std::string::npos) << "built-in text";
  std::filesystem::remove_all(dir);
}

TEST_F(MailTest, ForgotPasswordMailThroughThePool) {
  settings_.Set(constants::ALLOWED_ORIGINS, std::vector<std::string>{"app.test"});
  ASSERT_TRUE(QueueForgotPasswordMail("user@x.test", kToken, "evil.test:8080"));
  mail::BackgroundMail().WaitIdle();
  auto m = OnlyMail(messages::kResetMailSubject);
  EXPECT_NE(m.body.find("<h1>" + std::string(messages::kResetMailHeading) + "</h1>"), std::string::npos);
  std::string anchor = std::string("<a href=\"https://auth.test/reset?token=") + kToken + "\">" +
                       std::string(messages::kResetMailLink) + "</a>";
  EXPECT_NE(m.body.find(anchor), std::string::npos) << m.body;
}

TEST_F(MailTest, EmailChangedNoticeMasksTheNewAddress) {
  ASSERT_TRUE(QueueEmailChangedMail("user@x.test", "new@ex<b>ample.com"));
  mail::BackgroundMail().WaitIdle();
  auto m = OnlyMail(messages::kEmailChangedMailSubject);
  EXPECT_NE(m.body.find("<h1>" + std::string(messages::kEmailChangedMailHeading) + "</h1>"),
            std::string::npos);
  EXPECT_NE(m.body.find("<p>" + std::string(messages::kEmailChangedMailText) + "n***@ex&lt;b&gt;ample.com" +
                        std::string(messages::kEmailChangedMailTail) + "</p>"),
            std::string::npos)
      << m.body;
  EXPECT_EQ(m.body.find("<a "), std::string::npos) << m.body;
}

TEST(MaskEmailTest, KeepsTheFirstCharacterAndTheDomain) {
  struct Case {
    std::string_view email, masked;
  } cases[] = {
      {"jane@example.com", "j***@example.com"},
      {"j@example.com", "j***@example.com"},
      {"\xc3\xa9lise@example.com", "\xc3\xa9***@example.com"},  // a character of two bytes stays whole
      {"a@b@example.com", "a***@example.com"},
      {"@example.com", "***@example.com"},
      {"no address", "***"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskEmail(c.email), c.masked) << c.email;
}

// A Host header full of markup never reaches the link: it names no listed host.
TEST_F(MailTest, HostHeaderCannotAddMarkup) {
  settings_.Set(constants::ALLOWED_ORIGINS, std::vector<std::string>{"*", "x"});
  ASSERT_TRUE(SendForgotPasswordMail("user@x.test", kToken, "x\"><b>call us</b><a href=\"y"));
  auto m = OnlyMail(messages::kResetMailSubject);
  EXPECT_EQ(m.body.find("<b>"), std::string::npos) << m.body;
  EXPECT_NE(m.body.find(std::string("href=\"https://auth.test/reset?token=") + kToken), std::string::npos)
      << m.body;
}

TEST_F(MailTest, FailedMailIsLoggedAndReturned) {
  std::ostringstream log;
  base::SetLogSink(&log);
  settings_.Set(constants::SENDER_PASSWORD, "not-the-password");
  auto sent = SendVerificationMail("user@x.test", kToken);
  ASSERT_FALSE(sent);
  EXPECT_NE(log.str().find(" smtp error: " + sent.error().message() + "\n"), std::string::npos) << log.str();
  EXPECT_TRUE(sink_.Messages().empty());
}

}  // namespace
}  // namespace keyvane::mail
