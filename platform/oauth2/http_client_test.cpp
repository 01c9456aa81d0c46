/*
 * Runs HttpClient against small servers on the local machine and checks both sides: what the
 * client returns and what the server received. A handler returns the raw bytes of an answer, which
 * lets a test send a truncated body or nothing at all. The cases follow the client's distinction
 * between an answer, a body that failed after its head, and no answer. The last part feeds address
 * texts to IsPublicAddress and then shows the same judgement stopping a real connection.
 */
#include "oauth2/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "oauth2/testing/fake_server.h"

namespace oauth2 {
namespace {

using testing::FakeServer;
using testing::ReceivedRequest;
using testing::Reply;

TEST(HttpClientTest, SendsTheRequestAndReadsTheAnswer) {
  FakeServer server([](const ReceivedRequest&) {
    // X-Two comes twice so that the lookup below can show that the first value wins. The
    // Content-Length of 7 matches {"a":1} exactly, which makes the body count as whole.
    return "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nX-Two: a\r\nX-Two: b\r\n"
           "Content-Length: 7\r\nConnection: close\r\n\r\n{\"a\":1}";
  });
  auto request = NewRequest("POST", server.url() + "/things?x=1");
  ASSERT_TRUE(request) << request.error().message();
  // The field with the empty value needs libcurl's special spelling to be sent at all; the
  // HasHeader check below covers it.
  request->headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Empty", ""}};
  request->body = "a=b";
  auto response = HttpClient({.user_agent = "tester/1"}).Do(*request);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "{\"a\":1}");
  EXPECT_TRUE(response->body_read);
  EXPECT_EQ(response->Header("content-type"), "application/json");
  EXPECT_EQ(response->Header("x-two"), "a");
  EXPECT_EQ(response->Header("missing"), "");

  ASSERT_EQ(server.requests().size(), 1u);
  ReceivedRequest got = server.requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/things?x=1");
  EXPECT_EQ(got.body, "a=b");
  EXPECT_EQ(got.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(got.Header("User-Agent"), "tester/1");
  EXPECT_TRUE(got.HasHeader("X-Empty"));
  // libcurl may add Expect: 100-continue to a POST by itself; the client suppresses it.
  EXPECT_FALSE(got.HasHeader("Expect"));
}

// An error status is an answer, not a failure.
TEST(HttpClientTest, AnErrorStatusIsAnAnswer) {
  FakeServer server([](const ReceivedRequest&) { return Reply(404, "text/plain", "nope"); });
  auto response = HttpClient().Get(server.url() + "/missing");
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "nope");
}

// Redirects are answers too: the client does not follow them.
TEST(HttpClientTest, DoesNotFollowRedirects) {
  FakeServer server([](const ReceivedRequest&) {
    // The Location points to a different port, so a client that followed it would end with an
    // error instead of the 302.
    return "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\nContent-Length: 0\r\n\r\n";
  });
  auto response = HttpClient().Get(server.url() + "/");
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClientTest, BearerClientSendsTheTokenInsteadOfTheRequestsAuthorization) {
  FakeServer server([](const ReceivedRequest&) { return Reply(200, "text/plain", "ok"); });
  auto request = NewRequest("GET", server.url() + "/me");
  ASSERT_TRUE(request);
  // The lower-case name shows that the replacement ignores letter case.
  request->headers = {{"authorization", "token other"}};
  auto response = HttpClient::WithBearerToken("tok-123").Do(*request);
  ASSERT_TRUE(response) << response.error().message();
  std::vector<ReceivedRequest> got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer tok-123");
  // Counting the fields tells replacing from adding: a request with both values could still pass
  // the check above.
  int authorizations = 0;
  for (const auto& [name, value] : got[0].headers)
    authorizations += strcasecmp(name.c_str(), "authorization") == 0;
  EXPECT_EQ(authorizations, 1);
}

TEST(HttpClientTest, RefusesURLsThatAreNotAbsoluteHttp) {
  struct Case {
    const char* url;
    const char* reason;
  } cases[] = {
      {"/user", "invalid URL \"/user\": "},
      {"ftp://example.com/x", "invalid URL \"ftp://example.com/x\": unsupported protocol scheme \"ftp\""},
      {"http://exa mple.com/", "invalid URL \"http://exa mple.com/\": "},
      {"", "invalid URL \"\": "},
  };
  // Both ways in are tried, NewRequest and Get, as either must refuse the URL. The reason is
  // compared as a prefix where its end is libcurl's own wording.
  for (const Case& c : cases) {
    auto request = NewRequest("GET", c.url);
    ASSERT_FALSE(request) << c.url;
    EXPECT_TRUE(request.error().message().starts_with(c.reason))
        << c.url << ": " << request.error().message();
    EXPECT_EQ(request.error().code(), base::ErrorCode::kInvalidArgument) << c.url;
    EXPECT_FALSE(HttpClient().Get(c.url)) << c.url;
  }
}

TEST(HttpClientTest, RefusesHeaderFieldsThatWouldSplitTheRequest) {
  FakeServer server([](const ReceivedRequest&) { return Reply(200, "text/plain", "ok"); });
  // In turn: a line break in the value, one in the name, a blank in the name, and an empty name.
  for (auto field : std::vector<std::pair<std::string, std::string>>{
           {"X-A", "v\r\nX-Injected: 1"}, {"X-B\r\nX-Injected", "1"}, {"X C", "1"}, {"", "1"}}) {
    auto request = NewRequest("GET", server.url() + "/");
    // NewRequest knows no header fields yet, so it succeeds and the refusal has to come from Do().
    ASSERT_TRUE(request);
    request->headers = {field};
    auto response = HttpClient().Do(*request);
    ASSERT_FALSE(response) << field.first;
    EXPECT_EQ(response.error().code(), base::ErrorCode::kInvalidArgument);
  }
  // The token takes the same check as the request's own fields.
  EXPECT_FALSE(HttpClient::WithBearerToken("a\nb").Get(server.url() + "/"));
  // The refusals come before a connection is opened, so the server has seen nothing.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClientTest, NoAnswerIsAnError) {
  // The server closes the connection without a word.
  FakeServer silent([](const ReceivedRequest&) { return std::string(); });
  auto response = HttpClient().Get(silent.url() + "/x");
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().message().starts_with("GET \"" + silent.url() + "/x\": "))
      << response.error().message();

  // Nobody listens.
  std::string closed;
  {
    // The inner block destroys the server before its URL is used, so the connection is refused and
    // not merely left unanswered.
    FakeServer gone([](const ReceivedRequest&) { return std::string(); });
    closed = gone.url();
  }
  response = HttpClient().Get(closed + "/x");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().code(), base::ErrorCode::kUnavailable) << response.error().message();
  EXPECT_TRUE(response.error().message().starts_with("GET \"" + closed + "/x\": "))
      << response.error().message();
}

TEST(HttpClientTest, TimeOutBeforeTheAnswer) {
  std::promise<void> gave_up;
  // The handler blocks on the future until the client has given up, so the test does not depend on
  // a guessed sleep. share() makes the future copyable, and with it the lambda that captures it.
  FakeServer slow([answer = gave_up.get_future().share()](const ReceivedRequest&) {
    answer.wait();  // no answer while the client waits
    return Reply(200, "text/plain", "late");
  });
  auto response = HttpClient({.timeout_seconds = 1}).Get(slow.url() + "/");
  // Has to run before the assertions: a failing ASSERT leaves the test at once, and the handler
  // would still be waiting while the server is destroyed.
  gave_up.set_value();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().code(), base::ErrorCode::kTimeout) << response.error().message();
}

TEST(HttpClientTest, ABodyThatBreaksOffFailsItsReading) {
  FakeServer cut([](const ReceivedRequest&) {
    // The head promises 100 bytes but 9 follow before the connection closes. That gives a status
    // and a partial body, so the call succeeds and body_read fails.
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"email\":");
  });
  auto response = HttpClient().Get(cut.url() + "/");
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  ASSERT_FALSE(response->body_read);
  EXPECT_TRUE(response->body_read.error().message().starts_with("GET \"" + cut.url() + "/\": "))
      << response->body_read.error().message();
  EXPECT_EQ(response->body, "{\"email\":");
}

TEST(HttpClientTest, ABodyAboveTheLimitFailsItsReading) {
  FakeServer big([](const ReceivedRequest&) { return Reply(200, "text/plain", std::string(5000, 'x')); });
  // The 5000 bytes pass the limit of 4096. The message is the client's own, without method and
  // URL, where libcurl's would be a write error caused by the callback.
  auto response = HttpClient({.max_body_bytes = 4096}).Get(big.url() + "/");
  ASSERT_TRUE(response) << response.error().message();
  ASSERT_FALSE(response->body_read);
  EXPECT_EQ(response->body_read.error().message(), "response body exceeds 4096 bytes");
}

}  // namespace
}  // namespace oauth2

namespace oauth2 {
namespace {

// Tries the text as IPv4 first and then as IPv6, and sets the family to the one that parsed. A
// text that is neither marks the test as failed; the zeroed family then makes the result false.
bool PublicText(const char* text) {
  sockaddr_storage storage{};
  if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(&storage)->sin_addr) == 1) {
    storage.ss_family = AF_INET;
  } else if (inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr) == 1) {
    storage.ss_family = AF_INET6;
  } else {
    ADD_FAILURE() << text;
  }
  return IsPublicAddress(reinterpret_cast<const sockaddr*>(&storage));
}

TEST(HttpClientTest, PublicAddresses) {
  for (const char* text : {"8.8.8.8", "1.1.1.1", "100.63.255.255", "100.128.0.0", "172.32.0.1",
                           "2606:4700::1111", "::ffff:8.8.8.8"}) {
    EXPECT_TRUE(PublicText(text)) << text;
  }
  for (const char* text : {"0.0.0.0",
                           "127.0.0.1",
                           "127.255.0.9",
                           "10.1.2.3",
                           "172.16.0.1",
                           "172.31.255.255",
                           "192.168.1.1",
                           "169.254.169.254",
                           "100.64.0.1",
                           "224.0.0.1",
                           "255.255.255.255",
                           "192.0.2.1",
                           "198.18.0.1",
                           "::",
                           "::1",
                           "::ffff:127.0.0.1",
                           "::ffff:10.0.0.1",
                           "::127.0.0.1",
                           "fc00::1",
                           "fd12::1",
                           "fe80::1",
                           "ff02::1",
                           "2001:db8::1",
                           "64:ff9b::a00:1",
                           "2002:a00:1::"}) {
    EXPECT_FALSE(PublicText(text)) << text;
  }
}

// A server on loopback is refused when only public addresses may be reached,
// and reached otherwise.
TEST(HttpClientTest, PublicAddressesOnlyRefusesLoopback) {
  FakeServer server(
      [](const ReceivedRequest&) { return "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"; });
  auto request = NewRequest("POST", server.url() + "/hook");
  ASSERT_TRUE(request);
  auto refused = HttpClient({.public_addresses_only = true}).Do(*request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), base::ErrorCode::kInvalidArgument);
  EXPECT_NE(refused.error().message().find("address 127.0.0.1 is not public"), std::string::npos)
      << refused.error().message();
  // The refusal happens when the socket would be opened, so no request reaches the server.
  EXPECT_TRUE(server.requests().empty());
  // The same request succeeds with default options, which shows that the option caused the refusal
  // and not the server or the URL.
  auto reached = HttpClient().Do(*request);
  ASSERT_TRUE(reached) << reached.error().message();
  EXPECT_EQ(reached->status, 204);
}

}  // namespace
}  // namespace oauth2
