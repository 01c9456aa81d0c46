#include "server/mail/sender.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "base/log.h"
#include "server/constants/constants.h"
#include "server/constants/scoped_settings.h"
#include "tests/support/smtp_sink.h"

namespace keyvane::mail {
namespace {

namespace constants = keyvane::constants;
using test_support::SmtpSink;
using test_support::SmtpSinkOptions;

constexpr char kUser[] = "sender@keyvane.test";
constexpr char kPassword[] = "s3cret-Pa55";

// Points the SMTP settings at a server for one test and captures the log.
class SendMailTest : public ::testing::Test {
 protected:
  void SetUp() override { base::SetLogSink(&log_); }
  void TearDown() override { base::SetLogSink(nullptr); }

  void Use(const std::string& host, const SmtpSink& sink, bool with_ca = true) {
    settings_.Set(constants::SMTP_HOST, host);
    settings_.Set(constants::SMTP_PORT, sink.port_text());
    settings_.Set(constants::SMTP_CA_FILE, with_ca ? sink.ca_file() : "");
  }

  base::Status Send(const Sender& sender, const std::vector<std::string>& to, const std::string& subject,
                    const std::string& body) {
    return sender.SendMail(to, subject, sender.WriteEmail(to, "text/html", subject, body));
  }

  std::ostringstream log_;
  constants::ScopedSettings settings_;
};

TEST(WriteEmailTest, NineHeaderLinesThenTheEncodedBody) {
  Sender sender = NewSender(kUser, kPassword);
  sender.Name = "Keyvane";
  std::string message = sender.WriteEmail({"a@x.test", "b@x.test"}, "text/html",
                                          "Hallo Gr\xC3\xBC\xC3\x9F"
                                          "e",
                                          "<p class=\"x\">hi</p>\n\t");
  std::size_t split = message.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  std::string head = message.substr(0, split + 2);
  for (std::string line :
       {"From: \"Keyvane\" <sender@keyvane.test>\r\n", "To: a@x.test,b@x.test\r\n",
        "Subject: Hallo Gr\xC3\xBC\xC3\x9F"
        "e\r\n",
        "MIME-Version: 1.0\r\n", "Content-Type: text/html; charset=\"utf-8\"\r\n",
        "Content-Transfer-Encoding: quoted-printable\r\n", "Content-Disposition: inline\r\n"}) {
    EXPECT_NE(head.find(line), std::string::npos) << line;
    head.erase(head.find(line), line.size());
  }
  // Date and Message-ID (their values are checked where the mail arrives).
  EXPECT_TRUE(
      std::regex_match(head, std::regex("Date: [^\r\n]+\r\nMessage-ID: <[0-9a-f]{32}@keyvane\\.test>\r\n")))
      << head;
  EXPECT_EQ(message.substr(split + 4), "<p class=3D\"x\">hi</p>\r\n=09");
}

// A mail over STARTTLS with AUTH PLAIN arrives with each header once and a
// body that decodes back to what was sent.
TEST_F(SendMailTest, DeliversOverStartTlsWithAuth) {
  SmtpSink sink({.tls = true, .auth = std::string(kUser) + ":" + kPassword, .require_auth = true});
  ASSERT_TRUE(sink.ok()) << sink.error();
  Use("localhost", sink);

  const std::string subject =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE2\x9C\x93";
  const std::string body =
      "\n\t<a href=\"https://x.test/?token=abc\">link</a>\n" + std::string(200, 'y') +
      "\n.a line that starts with a dot\n..and two\n.\nnon-ASCII: \xC3\xA9\xE2\x82\xAC\n\t";
  ASSERT_TRUE(Send(NewSender(kUser, kPassword), {"to@x.test"}, subject, body));

  auto conns = sink.WaitForConnections(1);
  ASSERT_EQ(conns.size(), 1u);
  const auto& commands = conns[0].commands;
  auto at = [&](const std::string& verb) {
    return std::find(commands.begin(), commands.end(), verb) - commands.begin();
  };
  EXPECT_LT(at("STARTTLS"), at("AUTH"));
  EXPECT_EQ(commands.front(), "EHLO");
  EXPECT_EQ(conns[0].hello, "localhost");

  auto mails = sink.Messages();
  ASSERT_EQ(mails.size(), 1u);
  const auto& m = mails[0];
  EXPECT_EQ(m.mail_from, kUser);
  EXPECT_EQ(m.rcpt_tos, std::vector<std::string>{"to@x.test"});
  for (const char* name : {"From", "To", "Subject", "Date", "Message-ID", "MIME-Version", "Content-Type",
                           "Content-Transfer-Encoding", "Content-Disposition"}) {
    EXPECT_EQ(m.Count(name), 1) << name;
  }
  EXPECT_EQ(m.headers.size(), 9u);
  EXPECT_EQ(m.Header("From"), "\"Keyvane\" <" + std::string(kUser) + ">");
  EXPECT_EQ(m.Header("To"), "to@x.test");
  EXPECT_EQ(m.Header("Subject"), subject);  // raw UTF-8, not encoded

  // Every line break arrived as CR LF, and no line passes 76 characters.
  std::string raw_body = m.data.substr(m.data.find("\r\n\r\n") + 4);
  for (std::size_t i = 0; i < m.data.size(); ++i) {
    if (m.data[i] == '\n') { ASSERT_TRUE(i > 0 && m.data[i - 1] == '\r') << "bare LF at " << i; }
  }
  std::istringstream lines(raw_body);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 77u) << line;  // 76 + CR
  EXPECT_NE(raw_body.find("href=3D\"https://x.test/?token=3Dabc\""), std::string::npos);
  EXPECT_NE(raw_body.find("\r\n.a line that starts with a dot\r\n..and two\r\n.\r\n"), std::string::npos);
  EXPECT_NE(raw_body.find("non-ASCII: =C3=A9=E2=82=AC\r\n=09"), std::string::npos);
  // SMTP ends the data with a line break of its own.
  EXPECT_TRUE(raw_body.ends_with("=09\r\n"));

  std::string expected = body;  // decoded by the server side; breaks as CR LF
  std::string crlf;
  for (char c : expected) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(m.body, crlf + "\r\n");
  EXPECT_EQ(log_.str(), "");
}

// Credentials may travel without TLS only to this host by name.
TEST_F(SendMailTest, PlainAuthToLocalHostAndRecipientsInOrder) {
  SmtpSink sink(
      {.auth = std::string(kUser) + ":" + kPassword, .auth_over_plain = true, .require_auth = true});
  ASSERT_TRUE(sink.ok()) << sink.error();
  for (std::string host : {"localhost", "127.0.0.1"}) {
    Use(host, sink);
    ASSERT_TRUE(Send(NewSender(kUser, kPassword), {"b@x.test", "a@x.test"}, "two", "hi")) << host;
  }
  auto mails = sink.Messages();
  ASSERT_EQ(mails.size(), 2u);
  for (const auto& m : mails) {
    EXPECT_EQ(m.rcpt_tos, (std::vector<std::string>{"b@x.test", "a@x.test"}));
    EXPECT_EQ(m.Header("To"), "b@x.test,a@x.test");
  }
}

// A server elsewhere that offers no STARTTLS gets no credentials and no mail,
// even though it offers AUTH. "smtp.localhost" reaches loopback (libcurl
// resolves every *.localhost name there itself) but is not a local name.
TEST_F(SendMailTest, WithholdsCredentialsWithoutTls) {
  SmtpSink sink({.auth = std::string(kUser) + ":" + kPassword, .auth_over_plain = true});
  ASSERT_TRUE(sink.ok()) << sink.error();
  Use("smtp.localhost", sink);

  auto sent = Send(NewSender(kUser, kPassword), {"to@x.test"}, "s", "b");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "unencrypted connection");

  auto conns = sink.WaitForConnections(1);
  ASSERT_EQ(conns.size(), 1u) << "the server was reached";
  EXPECT_TRUE(conns[0].Sent("EHLO"));
  EXPECT_FALSE(conns[0].Sent("AUTH"));
  EXPECT_FALSE(conns[0].Sent("MAIL"));
  EXPECT_TRUE(sink.Messages().empty());
  EXPECT_NE(log_.str().find(" smtp error: unencrypted connection\n"), std::string::npos) << log_.str();
  EXPECT_EQ(log_.str().find(kPassword), std::string::npos);
}

TEST_F(SendMailTest, ServerWithoutAuth) {
  for (bool tls : {false, true}) {
    SmtpSinkOptions options;
    options.tls = tls;
    SmtpSink sink(options);
    ASSERT_TRUE(sink.ok()) << sink.error();
    Use("localhost", sink);
    auto sent = Send(NewSender(kUser, kPassword), {"to@x.test"}, "s", "b");
    ASSERT_FALSE(sent) << "tls " << tls;
    EXPECT_EQ(sent.error().message(), "smtp: server doesn't support AUTH");
    auto conns = sink.WaitForConnections(1);
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].Sent("STARTTLS"), tls);
    EXPECT_FALSE(conns[0].Sent("MAIL")) << "the exchange went on past EHLO";
    EXPECT_TRUE(sink.Messages().empty());
  }
  EXPECT_NE(log_.str().find(" smtp error: smtp: server doesn't support AUTH\n"), std::string::npos);
}

// A server that refuses EHLO gets HELO with the same name, and no AUTH.
TEST_F(SendMailTest, HeloOnlyServerGetsNoCredentials) {
  SmtpSinkOptions options;
  options.no_ehlo = true;
  SmtpSink sink(options);
  ASSERT_TRUE(sink.ok()) << sink.error();
  Use("localhost", sink);
  ASSERT_TRUE(Send(NewSender(kUser, kPassword), {"to@x.test"}, "s", "b"));
  auto conns = sink.WaitForConnections(1);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].commands, (std::vector<std::string>{"EHLO", "HELO", "MAIL", "RCPT", "DATA", "QUIT"}));
  EXPECT_EQ(conns[0].hello, "localhost");
  EXPECT_EQ(sink.Messages().size(), 1u);
}

// The certificate must be valid for SMTP_HOST: unknown CA, or a name it
// does not carry, ends the exchange before any credential is sent.
TEST_F(SendMailTest, CertificateIsChecked) {
  SmtpSink sink({.tls = true, .auth = std::string(kUser) + ":" + kPassword});
  ASSERT_TRUE(sink.ok()) << sink.error();
  struct Case {
    std::string host;
    bool with_ca;
  } cases[] = {{"localhost", false}, {"smtp.localhost", true}};
  for (const Case& c : cases) {
    Use(c.host, sink, c.with_ca);
    auto sent = Send(NewSender(kUser, kPassword), {"to@x.test"}, "s", "b");
    ASSERT_FALSE(sent) << c.host;
    EXPECT_NE(sent.error().message().find("SSL"), std::string::npos) << sent.error().message();
  }
  for (const auto& conn : sink.WaitForConnections(2)) {
    EXPECT_TRUE(conn.Sent("STARTTLS"));
    EXPECT_FALSE(conn.Sent("AUTH"));
  }
  EXPECT_TRUE(sink.Messages().empty());
}

TEST_F(SendMailTest, RefusalsCarryTheServersReply) {
  SmtpSink sink({.tls = true, .auth = std::string(kUser) + ":" + kPassword});
  ASSERT_TRUE(sink.ok()) << sink.error();
  Use("localhost", sink);
  struct Case {
    std::string password, to, reply;
  } cases[] = {
      {"wrong", "to@x.test", "535 5.7.8 Authentication credentials invalid"},
      {kPassword, "no-domain@", "553 5.1.3 Error: malformed address"},
  };
  for (const Case& c : cases) {
    auto sent = Send(NewSender(kUser, c.password), {c.to}, "s", "b");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), c.reply);
    EXPECT_NE(log_.str().find(" smtp error: " + c.reply + "\n"), std::string::npos);
  }
  EXPECT_EQ(log_.str().find("wrong"), std::string::npos);
  EXPECT_TRUE(sink.Messages().empty());
}

TEST_F(SendMailTest, LineBreakInAnAddressStopsBeforeConnecting) {
  SmtpSink sink({.auth = std::string(kUser) + ":" + kPassword, .auth_over_plain = true});
  ASSERT_TRUE(sink.ok()) << sink.error();
  Use("localhost", sink);
  struct Case {
    std::string from;
    std::vector<std::string> to;
  } cases[] = {
      {"evil@x.test\r\nRCPT TO:<other@x.test>", {"to@x.test"}},
      {kUser, {"to@x.test", "a@x.test\nDATA"}},
      {kUser, {"a@x.test\r"}},
  };
  for (const Case& c : cases) {
    auto sent = Send(NewSender(c.from, kPassword), c.to, "s", "b");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "smtp: A line must not contain CR or LF");
  }
  // A good mail afterwards is the first and only connection the server saw.
  ASSERT_TRUE(Send(NewSender(kUser, kPassword), {"to@x.test"}, "s", "b"));
  EXPECT_EQ(sink.WaitForConnections(1).size(), 1u);
  EXPECT_EQ(sink.Messages().size(), 1u);
}

TEST_F(SendMailTest, UnreachableOrMissingServer) {
  // A port nobody listens on: bind one, then close it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string closed_port = std::to_string(ntohs(addr.sin_port));
  close(fd);

  struct Case {
    std::string host, port;
  } cases[] = {{"127.0.0.1", closed_port}, {"", "25"}, {"localhost", ""}, {"localhost", "25x"}};
  for (const Case& c : cases) {
    settings_.Set(constants::SMTP_HOST, c.host);
    settings_.Set(constants::SMTP_PORT, c.port);
    auto sent = Send(NewSender(kUser, kPassword), {"to@x.test"}, "s", "b");
    ASSERT_FALSE(sent) << c.host << ":" << c.port;
    EXPECT_NE(log_.str().find(" smtp error: " + sent.error().message() + "\n"), std::string::npos);
  }
}

// A relay that offers no AUTH takes mail from a sender without credentials:
// no AUTH is tried, whatever the security mode. "none" never upgrades the
// connection, even when STARTTLS is offered; "starttls" does.
TEST_F(SendMailTest, NoCredentialsNoAuth) {
  struct Case {
    std::string security;
    bool tls_offered;
    bool starttls_sent;
  } cases[] = {
      {"none", false, false}, {"none", true, false}, {"starttls", false, false}, {"starttls", true, true}};
  for (const Case& c : cases) {
    SmtpSinkOptions options;
    options.tls = c.tls_offered;
    SmtpSink sink(options);
    ASSERT_TRUE(sink.ok()) << sink.error();
    Use("localhost", sink);
    settings_.Set(constants::SMTP_SECURITY, c.security);
    ASSERT_TRUE(Send(NewSender(kUser, ""), {"to@x.test"}, "s", "b")) << c.security << " " << log_.str();
    auto conns = sink.WaitForConnections(1);
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].Sent("STARTTLS"), c.starttls_sent) << c.security << " tls " << c.tls_offered;
    EXPECT_FALSE(conns[0].Sent("AUTH")) << c.security;
    EXPECT_EQ(sink.Messages().size(), 1u) << c.security;
  }
}

// SMTP_USERNAME is the login when set; the sender's address stays the
// envelope sender and From.
TEST_F(SendMailTest, LoginNameFromSmtpUsername) {
  SmtpSink sink({.tls = true, .auth = std::string("relay-login:") + kPassword, .require_auth = true});
  ASSERT_TRUE(sink.ok()) << sink.error();
  Use("localhost", sink);
  settings_.Set(constants::SMTP_USERNAME, std::string("relay-login"));
  ASSERT_TRUE(Send(NewSender(kUser, kPassword), {"to@x.test"}, "s", "b")) << log_.str();
  auto mails = sink.Messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].mail_from, kUser);
}

// Credentials never go in plain text to a server elsewhere: with "none" the
// mail fails before any connection.
TEST_F(SendMailTest, NoneWithCredentialsToAServerElsewhere) {
  SmtpSink sink({.auth = std::string(kUser) + ":" + kPassword, .auth_over_plain = true});
  ASSERT_TRUE(sink.ok()) << sink.error();
  Use("smtp.localhost", sink);
  settings_.Set(constants::SMTP_SECURITY, std::string("none"));
  auto sent = Send(NewSender(kUser, kPassword), {"to@x.test"}, "s", "b");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "unencrypted connection");
  EXPECT_TRUE(sink.WaitForConnections(0).empty());
}

// "tls" speaks TLS from the first byte (port 465), with the certificate
// checked; SMTP_INSECURE_SKIP_VERIFY (test relays) skips the check.
TEST_F(SendMailTest, ImplicitTls) {
  SmtpSink sink({.tls = true,
                 .implicit_tls = true,
                 .auth = std::string(kUser) + ":" + kPassword,
                 .require_auth = true});
  ASSERT_TRUE(sink.ok()) << sink.error();
  settings_.Set(constants::SMTP_SECURITY, std::string("tls"));
  struct Case {
    std::string host;
    bool with_ca, skip_verify, delivered;
  } cases[] = {
      {"localhost", true, false, true},
      {"localhost", false, false, false},      // unknown CA
      {"smtp.localhost", true, false, false},  // a name the certificate does not carry
      {"smtp.localhost", false, true, true},
  };
  std::size_t delivered = 0;
  for (const Case& c : cases) {
    Use(c.host, sink, c.with_ca);
    settings_.Set(constants::SMTP_INSECURE_SKIP_VERIFY, c.skip_verify);
    auto sent = Send(NewSender(kUser, kPassword), {"to@x.test"}, "s", "b");
    EXPECT_EQ(static_cast<bool>(sent), c.delivered) << c.host << " ca " << c.with_ca << " " << log_.str();
    if (sent) ++delivered;
    EXPECT_EQ(sink.Messages().size(), delivered) << c.host;
  }
  for (const auto& conn : sink.WaitForConnections(4)) EXPECT_FALSE(conn.Sent("STARTTLS"));
  // A plain client on the TLS port gets nowhere.
  settings_.Set(constants::SMTP_SECURITY, std::string("starttls"));
  settings_.Set(constants::SMTP_TIMEOUT_SECONDS, 2);
  Use("localhost", sink);
  EXPECT_FALSE(Send(NewSender(kUser, kPassword), {"to@x.test"}, "s", "b"));
  EXPECT_EQ(sink.Messages().size(), delivered);
}

// EHLO names the host of KEYVANE_URL (an address as a literal), or SMTP_LOCAL_NAME.
TEST_F(SendMailTest, EhloName) {
  struct Case {
    std::string keyvane_url, local_name, hello;
  } cases[] = {
      {"https://auth.example.com:8443/base", "", "auth.example.com"},
      {"http://u:p@127.0.0.1:8080", "", "[127.0.0.1]"},
      {"http://[::1]:8080", "", "[IPv6:::1]"},
      {"", "", "localhost"},
      {"https://auth.example.com", "mail.example.org", "mail.example.org"},
  };
  SmtpSink sink;
  ASSERT_TRUE(sink.ok()) << sink.error();
  Use("localhost", sink);
  for (const Case& c : cases) {
    settings_.Set(constants::KeyvaneURL, constants::SetKeyvaneURL, c.keyvane_url);
    settings_.Set(constants::SMTP_LOCAL_NAME, c.local_name);
    ASSERT_TRUE(Send(NewSender(kUser, ""), {"to@x.test"}, "s", "b")) << c.keyvane_url << " " << log_.str();
  }
  auto conns = sink.WaitForConnections(std::size(cases));
  ASSERT_EQ(conns.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(conns[i].hello, cases[i].hello) << i;
}

// The display name: quoted when ASCII, RFC 2047 words otherwise, none when empty.
TEST(WriteEmailTest, FromDisplayName) {
  auto times = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string name, from;
  } cases[] = {
      {"Keyvane", "\"Keyvane\" <a@x.test>"},
      {"Say \"hi\" \\ bye", "\"Say \\\"hi\\\" \\\\ bye\" <a@x.test>"},
      {"Gr\xC3\xBC\xC3\x9F", "=?utf-8?B?R3LDvMOf?= <a@x.test>"},
      // Words of at most 45 bytes, cut between characters: "a" and 14 euro signs, 15, 1.
      {"a" + times("\xE2\x82\xAC", 30),
       "=?utf-8?B?YeKCrOKCrOKCrOKCrOKCrOKCrOKCrOKCrOKCrOKCrOKCrOKCrOKCrOKCrA==?= "
       "=?utf-8?B?4oKs4oKs4oKs4oKs4oKs4oKs4oKs4oKs4oKs4oKs4oKs4oKs4oKs4oKs4oKs?= =?utf-8?B?4oKs?= "
       "<a@x.test>"},
      // Bytes that start no character are cut at 45 all the same.
      {times("\x80", 50),
       "=?utf-8?B?gICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICA?= =?utf-8?B?gICAgIA=?= "
       "<a@x.test>"},
      {"", "a@x.test"},
      {"Evil\r\nBcc: x@y", "\"EvilBcc: x@y\" <a@x.test>"},
  };
  for (const Case& c : cases) {
    Sender sender = NewSender("a@x.test", "");
    sender.Name = c.name;
    std::string message = sender.WriteEmail({"b@x.test"}, "text/plain", "s", "b");
    EXPECT_TRUE(message.starts_with("From: " + c.from + "\r\n")) << message;
  }
}

// A server that accepts the connection and never answers holds the mail only
// for the total time-out.
TEST_F(SendMailTest, SilentServerTimesOut) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  settings_.Set(constants::SMTP_HOST, "127.0.0.1");
  settings_.Set(constants::SMTP_PORT, std::to_string(ntohs(addr.sin_port)));
  settings_.Set(constants::SMTP_TIMEOUT_SECONDS, 1);

  auto sent = Send(NewSender(kUser, kPassword), {"to@x.test"}, "s", "b");
  close(fd);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code(), base::ErrorCode::kTimeout) << sent.error().message();
}

}  // namespace
}  // namespace keyvane::mail
