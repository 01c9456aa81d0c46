#include "server/links/urls.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "base/log.h"
#include "base/log_format.h"
#include "server/constants/constants.h"
#include "server/constants/scoped_settings.h"

namespace keyvane::links {
namespace {

class LogCapture {
 public:
  // The debugging lines are checked too.
  LogCapture() {
    base::SetLogSink(&out_);
    base::SetLogLevel(base::LogLevel::kDebug);
  }
  ~LogCapture() {
    base::SetLogSink(nullptr);
    base::SetLogLevel(base::LogLevel::kInfo);
  }
  // The log's lines without their time stamps.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);)
      lines.push_back(line.substr(20));  // "YYYY/MM/DD HH:MM:SS "
    return lines;
  }

 private:
  std::ostringstream out_;
};

TEST(GetHostNameTest, Cases) {
  struct Case {
    std::string_view host, want;
  } cases[] = {
      {"example.com:8080", "example.com"},
      {"example.com", "example.com"},
      {"Example.COM:80", "Example.COM"},  // letter case stays
      {"[::1]:8080", "::1"},
      {"[2001:DB8::1]", "2001:DB8::1"},
      {"127.0.0.1:3000", "127.0.0.1"},
      {"user:pw@example.com:1", "example.com"},
      {"example.com:", "example.com"},
      {"", ""},
      // unreadable: "localhost"
      {"example.com:abc", "localhost"},
      {"example.com:80:90", "localhost"},
      {"exa mple.com", "localhost"},
      {"example.com\r\n", "localhost"},
      {"example.com/path", "localhost"},
      {"[::1", "localhost"},
      {"bücher.example", "localhost"},
  };
  // Each answer twice in a row, and the table twice: a thread's remembered last answer is
  // the same as a fresh one.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& c : cases) {
      EXPECT_EQ(GetHostName(c.host), c.want) << c.host;
      EXPECT_EQ(GetHostName(c.host), c.want) << c.host;
    }
  }
}

TEST(GetDomainNameTest, Cases) {
  struct Case {
    std::string_view value, want;
  } cases[] = {
      {"x.y.z", "y.z"},
      {"a.b.example.com", "example.com"},
      {"www.example", "example"},
      {"www.example.com", "example.com"},
      {"wwx.example", "wwx.example"},
      {"example.com", "example.com"},
      {"localhost:8080", "localhost"},
      {"localhost", "localhost"},
      {"192.168.1.10", "1.10"},
      {"192.168.1.10:8080", "1.10"},
      {"[::1]:80", "::1"},
      {"a.b.c.", "c."},
      {"", ""},
      {"App.X.Y", "X.Y"},
      // full URLs: the host of the authority
      {"http://app.x.y:3000/path?q=1#f", "x.y"},
      {"https://x.y", "x.y"},
      {"https://user@www.example.com/", "example.com"},
      {"http://app.x.y:abc/path", "localhost"},
      {"http://exa mple.com/", "localhost"},
      {"http://[::1", "localhost"},
      // public suffixes of two labels: the registrable domain
      {"myapp.vercel.app", "myapp.vercel.app"},
      {"deep.myapp.vercel.app", "myapp.vercel.app"},
      {"https://MyApp.GitHub.io/x", "MyApp.GitHub.io"},
      {"shop.co.uk", "shop.co.uk"},
      {"www.shop.co.uk:443", "shop.co.uk"},
      {"a.b.pvt.k12.ma.us", "b.pvt.k12.ma.us"},  // a suffix of more labels
      {"pvt.k12.ma.us", "pvt.k12.ma.us"},        // itself a suffix
      {"www.co.uk", "www.co.uk"},                // three labels over a suffix: a site of its own
      // the private section too, with suffixes of any number of labels
      {"myapp.s3.amazonaws.com", "myapp.s3.amazonaws.com"},
      {"attacker-bucket.s3.amazonaws.com", "attacker-bucket.s3.amazonaws.com"},
      {"x.myapp.s3.amazonaws.com", "myapp.s3.amazonaws.com"},
      {"s3.amazonaws.com", "s3.amazonaws.com"},  // itself a suffix
      {"a.b.x.y.z", "y.z"},                      // under an unlisted top-level label: the last two
      // two labels keep the label rule, suffix or not
      {"vercel.app", "vercel.app"},
      {"www.uk", "uk"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetDomainName(c.value), c.want) << c.value;
}

TEST(GetDomainNameTest, LogsTheHostOfReadableValuesOnly) {
  LogCapture log;
  GetDomainName("https://app.x.y:3000/path");
  GetDomainName("example.com:abc");
  GetDomainName("");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"=> host app.x.y", "=> host "}));
}

class RedirectTest : public ::testing::Test {
 protected:
  constants::ScopedSettings settings_;
};

TEST_F(RedirectTest, WildcardAllowsEveryHttpAddressOnly) {
  settings_.Set(constants::ALLOWED_ORIGINS, std::vector<std::string>{"*"});
  LogCapture log;
  for (std::string_view url : {"https://evil.example/", "HTTP://10.0.0.1:8080/x", "http://[::1]/",
                               "https://x.example/\"'><script>", "https:evil.example"}) {
    EXPECT_TRUE(IsValidRedirectURL(url)) << url;
  }
  for (std::string_view url :
       {"javascript://x.example/%0aalert(1)", "data://text/html,x", "ftp://x.example/", "myapp://callback",
        "not a url", "", "x.example", "javascript:alert(1)//http:"}) {
    EXPECT_FALSE(IsValidRedirectURL(url)) << url;
  }
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(RedirectTest, AnIPLiteralMatchesOnlyItself) {
  settings_.Set(constants::ALLOWED_ORIGINS,
                std::vector<std::string>{"http://192.168.1.10", "https://[2001:db8::1]",
                                         "https://app.example.com", "http://192.168.1.10:9"});
  struct Case {
    std::string_view url;
    bool allowed;
  } cases[] = {
      {"http://192.168.1.10/cb", true},
      {"http://192.168.1.10:9/", true},
      {"http://10.168.1.10/", false},  // same last two labels
      {"http://77.1.10/", false},
      {"http://x.1.10/", false},  // a name ending in the entry's last labels
      {"https://[2001:DB8::1]/", true},
      {"https://[2001:db8::2]/", false},
      {"https://app.example.com/", true},
      {"https://93.184.216.34/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidRedirectURL(c.url), c.allowed) << c.url;
  EXPECT_FALSE(IsValidRedirectURL("http://192.168.1.10:8080/"));  // an origin entry keeps its port
  // Written bare, an IP literal grants itself on every port and scheme.
  settings_.Set(constants::ALLOWED_ORIGINS, std::vector<std::string>{"192.168.1.10", "[2001:db8::1]:1"});
  for (const auto& c : cases) {
    if (c.url.find("app.example.com") != std::string_view::npos) continue;
    EXPECT_EQ(IsValidRedirectURL(c.url), c.allowed) << "bare " << c.url;
  }
  EXPECT_TRUE(IsValidRedirectURL("https://192.168.1.10:9999/"));
  settings_.Set(constants::ALLOWED_ORIGINS,
                std::vector<std::string>{"https://1.10"});  // a name of two labels as entry
  EXPECT_FALSE(IsValidRedirectURL("http://192.168.1.10/"));
}

TEST_F(RedirectTest, LinksTakeTheListedEntryNotTheRequest) {
  settings_.Set(constants::ALLOWED_ORIGINS, std::vector<std::string>{"*"});
  EXPECT_FALSE(ListedBaseFor("evil.example", "https"));
  settings_.Set(constants::ALLOWED_ORIGINS,
                std::vector<std::string>{"*", "https://App.Example.com:8443/x", "localhost:3000",
                                         "http://10.0.0.5", "https://[2001:DB8::1]", "http://a;b.example"});
  struct Case {
    std::string_view host;
    std::optional<std::string> base;
  } cases[] = {
      {"app.example.com", "https://app.example.com:8443"},
      {"APP.example.com:9999", "https://app.example.com:8443"},  // the entry's port
      {"localhost:8080", "http://localhost:3000"},               // a bare host: the default scheme
      {"10.0.0.5:80", "http://10.0.0.5"},
      {"[2001:db8::1]:8080", "https://[2001:db8::1]"},
      {"example.com", std::nullopt},  // the domain alone is not the host
      {"evil.app.example.com", std::nullopt},
      {"10.0.0.6", std::nullopt},
      {"user@app.example.com", std::nullopt},
      {"app.example.com/x", std::nullopt},
      {"a;b.example", std::nullopt},  // no such host in a link
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ListedBaseFor(c.host, "http"), c.base) << c.host;
}

// An entry written as an origin grants that scheme, host and port only; a
// bare host grants its whole site.
TEST_F(RedirectTest, AnOriginEntryMatchesExactly) {
  settings_.Set(
      constants::ALLOWED_ORIGINS,
      std::vector<std::string>{"https://app.example.com", "http://localhost:3000", "shop.example.org"});
  struct Case {
    std::string_view url;
    bool allowed;
  } cases[] = {
      {"https://app.example.com", true},
      {"https://app.example.com/cb?x=1", true},
      {"HTTPS://APP.example.COM:443/", true},  // letter case and the default port
      {"https://example.com", false},
      {"https://x.app.example.com", false},
      {"http://app.example.com", false},
      {"https://app.example.com:4444", false},
      {"https://user@app.example.com/", false},
      {"http://localhost:3000/cb", true},
      {"http://localhost:3001/", false},
      {"https://localhost:3000/", false},
      {"http://localhost/", false},
      // the bare host keeps the site rule: any host, scheme and port of the site
      {"http://shop.example.org:8080/", true},
      {"https://a.b.shop.example.org/", true},
      {"https://shop.example.net/", false},
      {"https://www.example.org/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidRedirectURL(c.url), c.allowed) << c.url;
}

TEST_F(RedirectTest, TheSiteOfABareHostFollowsTheWholeSuffixList) {
  struct Case {
    std::string_view entry, url;
    bool allowed;
  } cases[] = {
      {"myapp.s3.amazonaws.com", "https://myapp.s3.amazonaws.com/", true},
      {"myapp.s3.amazonaws.com", "https://files.myapp.s3.amazonaws.com/", true},
      {"myapp.s3.amazonaws.com", "https://attacker-bucket.s3.amazonaws.com/", false},
      {"myapp.s3.amazonaws.com", "https://s3.amazonaws.com/", false},
      {"myapp.vercel.app", "https://evil.vercel.app/", false},
      // written as origins: exact, whatever the list knows of the suffix
      {"https://myapp.s3.amazonaws.com", "https://attacker-bucket.s3.amazonaws.com", false},
      {"https://myacct.blob.core.windows.net", "https://myacct.blob.core.windows.net", true},
      {"https://myacct.blob.core.windows.net", "https://attacker.blob.core.windows.net", false},
      {"https://myacct.blob.core.windows.net", "https://evil.windows.net", false},
  };
  for (const auto& c : cases) {
    settings_.Set(constants::ALLOWED_ORIGINS, std::vector<std::string>{std::string(c.entry)});
    EXPECT_EQ(IsValidRedirectURL(c.url), c.allowed) << c.entry << " " << c.url;
  }
}

TEST_F(RedirectTest, TheServerOrAListedOriginExactly) {
  settings_.Set(constants::ALLOWED_ORIGINS,
                std::vector<std::string>{"https://app.example.com", "example.org", "*"});
  settings_.Set(constants::KeyvaneURL, constants::SetKeyvaneURL, "https://auth.example.com/base");
  struct Case {
    std::string_view url;
    bool accepted;
  } cases[] = {
      {"https://auth.example.com/base", true},
      {"https://auth.example.com/base/", true},
      {"HTTPS://Auth.Example.com:443/base", true},
      {"https://auth.example.com", false},  // another path
      {"https://auth.example.com/base?x=1", false},
      {"https://auth.example.com:4444/base", false},
      {"http://auth.example.com/base", false},
      {"https://app.example.com", true},
      {"https://app.example.com/", true},
      {"https://app.example.com/x", false},
      {"https://app.example.com:6666", false},
      {"https://x.app.example.com", false},
      {"https://example.org", false},  // a bare host is a site, not an origin
      {"https://evil.example", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsServerOrListedOrigin(c.url), c.accepted) << c.url;
  settings_.Set(constants::KeyvaneURL, constants::SetKeyvaneURL, "");
  EXPECT_FALSE(IsServerOrListedOrigin(""));
  EXPECT_TRUE(IsServerOrListedOrigin("https://app.example.com"));
}

// The authorization endpoint of this server is a return address whatever
// ALLOWED_ORIGINS lists; nothing that merely starts like it is.
TEST_F(RedirectTest, OwnAuthorizeURL) {
  settings_.Set(constants::KeyvaneURL, constants::SetKeyvaneURL, "https://auth.example.com/base/");
  const std::pair<std::string_view, bool> cases[] = {
      {"https://auth.example.com/base/oauth2/authorize", true},
      {"https://auth.example.com/base/oauth2/authorize?client_id=a&x=%2F", true},
      {"https://auth.example.com/base/oauth2/authorizer", false},
      {"https://auth.example.com/base/oauth2/authorize/../x", false},
      {"https://auth.example.com/base/oauth2/authorize#x", false},
      {"https://auth.example.com/oauth2/authorize", false},
      {"https://auth.example.com.evil/base/oauth2/authorize", false},
      {"https://auth.example.com/base@evil.example/oauth2/authorize", false},
  };
  for (const auto& [url, accepted] : cases) EXPECT_EQ(IsOwnAuthorizeURL(url), accepted) << url;
  settings_.Set(constants::KeyvaneURL, constants::SetKeyvaneURL, "");
  EXPECT_FALSE(IsOwnAuthorizeURL("/oauth2/authorize"));
}

TEST_F(RedirectTest, ListedSourcesHoldNothingThatEndsADirective) {
  settings_.Set(
      constants::ALLOWED_ORIGINS,
      std::vector<std::string>{"*", "https://App.example.com:443/x", "localhost:3000", "example.org",
                               "https://a;script-src *.evil", "evil.example; script-src *",
                               "chrome-extension://abc", "http://[::1]:8080"});
  settings_.Set(constants::KeyvaneURL, constants::SetKeyvaneURL, "https://auth.example.com/base");
  EXPECT_EQ(ListedSources(),
            (std::vector<std::string>{"https://auth.example.com", "https://app.example.com", "localhost:3000",
                                      "example.org", "http://[::1]:8080"}));
}

TEST_F(RedirectTest, OnlyTheDomainsOfBareEntriesCount) {
  // "*" beside another entry is no wildcard.
  settings_.Set(constants::ALLOWED_ORIGINS, std::vector<std::string>{"*", "x.y:8443"});
  struct Case {
    std::string_view url;
    bool allowed;
  } cases[] = {
      {"https://x.y", true},
      {"http://x.y:3000/cb?a=1", true},
      {"ftp://a.x.y/", false},  // only http and https
      {"https://a.b.x.y/deep", true},
      {"x.y", false},
      {"https://wx.y/", false},  // contains x.y as text only
      {"https://y/", false},     // contained in x.y
      {"https://x.y.evil.example/", false},
      {"https://evil.example/?next=x.y", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidRedirectURL(c.url), c.allowed) << c.url;
}

// An address whose host cannot be read is refused, also where "localhost" (what
// such a value's domain falls back to) is allowed.
TEST_F(RedirectTest, UnreadableAddressesAreRefused) {
  settings_.Set(constants::ALLOWED_ORIGINS, std::vector<std::string>{"http://localhost:3000"});
  struct Case {
    std::string_view url;
    bool allowed;
  } cases[] = {
      {"http://localhost:3000/cb", true}, {"localhost:8080", false},  // no scheme: no http address
      {"//evil.example/", false},         {"https:evil.example", false},
      {"evil.example/x", false},          {"https://evil.example\\@localhost/", false},
      {"http://local host/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidRedirectURL(c.url), c.allowed) << c.url;
}

TEST_F(RedirectTest, PublicSuffixEntryAllowsItsSiteOnly) {
  settings_.Set(constants::ALLOWED_ORIGINS, std::vector<std::string>{"myapp.vercel.app"});
  EXPECT_TRUE(IsValidRedirectURL("https://myapp.vercel.app/cb"));
  EXPECT_TRUE(IsValidRedirectURL("https://preview.myapp.vercel.app/cb"));
  EXPECT_FALSE(IsValidRedirectURL("https://evil.vercel.app/cb"));
  EXPECT_FALSE(IsValidRedirectURL("https://vercel.app/"));
}

TEST_F(RedirectTest, LogsOneLinePerDomainComputed) {
  settings_.Set(constants::ALLOWED_ORIGINS,
                std::vector<std::string>{"a.example", "https://www.b.example:1", "b.example:1", "c.example"});
  LogCapture log;
  EXPECT_TRUE(IsValidRedirectURL("https://www.b.example/x"));
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"=> host www.b.example", "=> host a.example", "=> host b.example"}));
}

}  // namespace
}  // namespace keyvane::links
