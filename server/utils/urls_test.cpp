#include "server/utils/urls.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/log.h"
#include "base/log_format.h"
#include "server/constants/constants.h"
#include "server/constants/scoped_settings.h"

namespace keyvane::utils {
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
                std::vector<std::string>{"http://192.168.1.10:3000", "https://[2001:db8::1]",
                                         "https://app.example.com"});
  struct Case {
    std::string_view url;
    bool allowed;
  } cases[] = {
      {"http://192.168.1.10/cb", true},
      {"https://192.168.1.10:9/", true},
      {"http://10.168.1.10/", false},  // same last two labels
      {"http://77.1.10/", false},
      {"http://x.1.10/", false},  // a name ending in the entry's last labels
      {"https://[2001:DB8::1]/", true},
      {"https://[2001:db8::2]/", false},
      {"https://app.example.com/", true},
      {"https://93.184.216.34/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidRedirectURL(c.url), c.allowed) << c.url;
  settings_.Set(constants::ALLOWED_ORIGINS,
                std::vector<std::string>{"https://1.10"});  // a name of two labels as entry
  EXPECT_FALSE(IsValidRedirectURL("http://192.168.1.10/"));
}

TEST_F(RedirectTest, OnlyHostsListedByNameLendThemselvesToLinks) {
  settings_.Set(constants::ALLOWED_ORIGINS, std::vector<std::string>{"*"});
  EXPECT_FALSE(IsListedHost("evil.example"));
  settings_.Set(constants::ALLOWED_ORIGINS, std::vector<std::string>{"*", "https://App.Example.com:8443/x",
                                                                     "localhost:3000", "http://10.0.0.5"});
  struct Case {
    std::string_view host;
    bool listed;
  } cases[] = {
      {"app.example.com", true},
      {"APP.example.com:9999", true},  // ports play no part
      {"localhost:8080", true},
      {"10.0.0.5:80", true},
      {"example.com", false},  // the domain alone is not the host
      {"evil.app.example.com", false},
      {"10.0.0.6", false},
      {"user@app.example.com", false},
      {"app.example.com/x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsListedHost(c.host), c.listed) << c.host;
}

TEST_F(RedirectTest, OnlyTheDomainsOfTheEntriesCount) {
  // "*" beside another entry is no wildcard.
  settings_.Set(constants::ALLOWED_ORIGINS, std::vector<std::string>{"*", "https://x.y:8443/app"});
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
  settings_.Set(constants::ALLOWED_ORIGINS, std::vector<std::string>{"https://myapp.vercel.app"});
  EXPECT_TRUE(IsValidRedirectURL("https://myapp.vercel.app/cb"));
  EXPECT_TRUE(IsValidRedirectURL("https://preview.myapp.vercel.app/cb"));
  EXPECT_FALSE(IsValidRedirectURL("https://evil.vercel.app/cb"));
  EXPECT_FALSE(IsValidRedirectURL("https://vercel.app/"));
}

TEST_F(RedirectTest, LogsOneLinePerDomainComputed) {
  settings_.Set(constants::ALLOWED_ORIGINS,
                std::vector<std::string>{"a.example", "http://b.example:1", "c.example"});
  LogCapture log;
  EXPECT_TRUE(IsValidRedirectURL("https://www.b.example/x"));
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"=> host www.b.example", "=> host a.example", "=> host b.example"}));
}

}  // namespace
}  // namespace keyvane::utils
