/*
 * Checks the route table through Add and Find alone. Handlers cannot be compared with each other,
 * so each route gets a handler that writes its own name, and running the chain that Find returns
 * tells which route won. The fixture fills one router with GET routes and a POST one, and tables
 * of requests cover matches, misses and redirects; the last two tests build routers of their own.
 */
#include "http/router.h"

#include <gtest/gtest.h>

namespace http {
namespace {

// Each route's chain holds one handler that writes the route's name.
HandlersChain Named(std::string name) {
  // The handler keeps its own copy of the name, as it runs after this call has returned.
  return {[name](Context& c) { c.String(200, name); }};
}

// Runs the chain on a fresh context and reads back the body. No chain gives "", which is no
// route's name, so a miss cannot pass for a match.
std::string NameOf(const HandlersChain* chain) {
  if (!chain) return "";
  Context c(Request{}, nullptr);
  c.SetHandlers(chain);
  c.Next();
  return c.response().body;
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* path :
         {"/", "/graphql", "/verify_email", "/oauth_login/:oauth_provider", "/oauth_callback/:oauth_provider",
          "/app", "/app/build/*filepath", "/users/new", "/users/:id", "/users/:id/posts", "/dir/"}) {
      // Comparing with a std::string compares the text; two char pointers would compare addresses.
      ASSERT_TRUE(router_.Add(path == std::string("/graphql") ? "POST" : "GET", path, Named(path))) << path;
    }
  }
  Router router_;
};

TEST_F(RouterTest, Finds) {
  struct Case {
    std::string_view method, path, route;
    std::vector<std::pair<std::string, std::string>> params;
  } cases[] = {
      {"GET", "/", "/", {}},
      {"POST", "/graphql", "/graphql", {}},
      {"GET", "/oauth_login/google", "/oauth_login/:oauth_provider", {{"oauth_provider", "google"}}},
      {"GET", "/oauth_login/g%6Fogle", "/oauth_login/:oauth_provider", {{"oauth_provider", "google"}}},
      {"GET", "/users/new", "/users/new", {}},  // a literal wins over a parameter
      {"GET", "/users/42", "/users/:id", {{"id", "42"}}},
      {"GET", "/users/42/posts", "/users/:id/posts", {{"id", "42"}}},
      {"GET", "/app", "/app", {}},
      {"GET", "/app/build/bundle.js", "/app/build/*filepath", {{"filepath", "/bundle.js"}}},
      {"GET", "/app/build/a/b%20c", "/app/build/*filepath", {{"filepath", "/a/b c"}}},
      {"GET", "/app/build/", "/app/build/*filepath", {{"filepath", "/"}}},
      {"GET", "/dir/", "/dir/", {}},
  };
  for (const Case& c : cases) {
    Router::Match m = router_.Find(c.method, c.path);
    EXPECT_EQ(NameOf(m.handlers), c.route) << c.method << " " << c.path;
    // Values come out decoded, so "g%6Fogle" must give "google", and a catch-all value keeps its
    // leading "/".
    EXPECT_EQ(m.params, c.params) << c.path;
    EXPECT_EQ(m.redirect_path, "") << c.path;
  }
}

TEST_F(RouterTest, MissesAndTrailingSlashRedirects) {
  struct Case {
    std::string_view method, path, redirect;
  } cases[] = {
      {"GET", "/graphql", ""},  // another method: no route, no redirect
      {"POST", "/graphql/", "/graphql"},
      {"GET", "/verify_email/", "/verify_email"},
      {"GET", "/app/build", "/app/build/"},
      {"GET", "/dir", "/dir/"},
      {"GET", "/users/", ""},  // an empty parameter matches nothing
      {"GET", "/oauth_login", ""},
      {"GET", "/nope", ""},
      {"GET", "//", "/"},
      {"OPTIONS", "/graphql", ""},
      {"GET", "*", ""},
  };
  for (const Case& c : cases) {
    Router::Match m = router_.Find(c.method, c.path);
    EXPECT_EQ(m.handlers, nullptr) << c.method << " " << c.path;
    EXPECT_EQ(m.redirect_path, c.redirect) << c.method << " " << c.path;
  }
}

TEST(RouterRedirectTest, NeverToAnotherHost) {
  Router r;
  ASSERT_TRUE(r.Add("GET", "/*any", Named("any")));
  // A browser reads a redirect target starting with "//" as another host, so none may be offered
  // here.
  EXPECT_EQ(r.Find("GET", "//evil.example/").redirect_path, "");
  EXPECT_EQ(NameOf(r.Find("GET", "//evil.example").handlers), "any");
}

TEST(RouterAddTest, RefusesBadAndConflictingRoutes) {
  Router r;
  ASSERT_TRUE(r.Add("GET", "/a/:id", Named("a")));
  ASSERT_TRUE(r.Add("GET", "/s/*rest", Named("s")));
  ASSERT_TRUE(r.Add("POST", "/a/:id", Named("post")));  // another method is another tree
  for (std::string_view bad :
       {"", "nope", "/a/:id", "/a/:other", "/x/:", "/x/*", "/x/*rest/more", "/s/*rest"}) {
    EXPECT_FALSE(r.Add("GET", bad, Named("bad"))) << bad;
  }
}

}  // namespace
}  // namespace http
