// The engine over real sockets: a raw client speaks HTTP/1.1 to a server on
// an ephemeral port.
#include "http/engine.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/value.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

#include "http/middleware.h"

namespace http {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names; repeated ones joined by "\n"
  std::string body;
  // An absent field and an empty one both give "". A test that must tell them apart looks in
  // `headers` itself, as the one for the 204 answer does. Names have to be passed in lower case,
  // because Read() stores them so.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// A blocking HTTP/1.1 client on one connection; reads give up after 10 s.
class Client {
 public:
  // Throws when the connection is refused; the shutdown test takes that as the sign that the
  // engine no longer listens.
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect");
  }
  ~Client() { ::close(fd_); }

  // send() may take part of a large request, so the rest is sent in further rounds. An error ends
  // the sending quietly: the server may answer and close before it has the whole body, and the
  // test then judges by the answer.
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // One response; `head`: the answer to a HEAD request (no body follows).
  std::optional<RawResponse> Read(bool head = false) {
    std::size_t end;
    // With pipelined requests the buffer may already hold the next answer, so the socket is read
    // only while no complete head is buffered.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    RawResponse r;
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    std::size_t line_end = head_text.find("\r\n");
    // "HTTP/1.1 " takes nine characters, so the three digits of the status start at index 9.
    r.status = std::stoi(head_text.substr(9, 3));
    std::size_t pos = line_end;
    // `pos` stands on the CRLF in front of a field line. In "HTTP/1.1 204 No Content\r\nX-Mw: 1"
    // it starts at 23 and the line begins at 25. The last line has no CRLF behind it, because the
    // head was cut before the blank line; `next` is then npos and ends the loop.
    while (pos != std::string::npos && pos < head_text.size()) {
      std::size_t next = head_text.find("\r\n", pos + 2);
      std::string line =
          head_text.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      // tolower() is undefined for negative values, which a plain char can have.
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value[0] == ' ') value.erase(0, 1);
      std::string& slot = r.headers[name];
      slot += (slot.empty() ? "" : "\n") + value;
      pos = next;
    }
    // These answers have no body even if they give a length. Waiting for the 999 bytes announced
    // by HEAD /own-fields would end in the receive time-out.
    if (head || r.status == 204 || r.status == 304 || r.status / 100 == 1) return r;
    // Content-Length is the one kind of framing understood here; an answer without it is taken to
    // have an empty body.
    std::size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    while (buf_.size() < length) {
      if (!Fill()) return std::nullopt;
    }
    r.body = buf_.substr(0, length);
    // Bytes behind the body belong to the next answer and stay buffered for the next Read().
    buf_.erase(0, length);
    return r;
  }

  // True when the server closed the connection (after what was buffered).
  bool Closed() { return buf_.empty() && !Fill(); }

 private:
  bool Fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // The end of the stream, an error and the receive time-out all give false.
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
};

// `extra` holds complete field lines, each with its own CRLF, such as "Connection: close\r\n"; the
// CRLF added last is the blank line that ends the head.
std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("http_engine_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "files");
    fs::create_directories(dir_ / "templates");
    for (int i = 0; i < 256 * 40; ++i) file_ += static_cast<char>(i % 256);
    std::ofstream(dir_ / "files" / "blob.bin", std::ios::binary) << file_;
    std::ofstream(dir_ / "secret.txt") << "secret";
    std::ofstream(dir_ / "templates" / "page.tmpl")
        << "{{%AUTOESCAPE context=\"HTML\"}}<p title=\"{{t}}\">{{v}}</p>";

    engine_ = std::make_unique<Engine>(
        EngineOptions{.debug = false, .io_threads = 2, .worker_threads = 4, .max_body_bytes = 1024});
    engine_->Use([](Context& c) {
      c.SetHeader("X-Mw", "1");
      c.Next();
    });
    engine_->GET("/hello", [](Context& c) { c.String(200, "hello"); });
    engine_->GET("/users/:id", [](Context& c) { c.String(200, "user " + std::string(c.Param("id"))); });
    engine_->POST("/echo", [](Context& c) { c.String(200, c.Body()); });
    engine_->GET("/throw", [](Context&) { throw std::logic_error("handler fault"); });
    engine_->GET("/json", [](Context& c) { c.JSON(201, {{"q", c.Query("q")}}); });
    engine_->GET("/go", [](Context& c) { c.Redirect(307, c.Query("to")); });
    engine_->GET("/page", [](Context& c) {
      (void)c.HTML(200, "page.tmpl", {{"t", "\"x\""}, {"v", "<b>&"}});
    });
    engine_->GET("/slow", [this](Context& c) {
      std::unique_lock<std::mutex> lock(mutex_);
      slow_running_ = true;
      cv_.notify_all();
      bool released = cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
      c.String(200, released ? "released" : "stalled");
    });
    engine_->GET("/release", [this](Context& c) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
      }
      cv_.notify_all();
      c.String(200, "ok");
    });
    engine_->GET("/own-fields", [](Context& c) {
      c.SetHeader("Content-Length", "999");
      c.SetHeader("Connection", "upgrade");
      c.String(200, "abc");
    });
    engine_->HEAD("/own-fields", [](Context& c) {
      c.SetHeader("Content-Length", "999");
      c.Status(200);
    });
    engine_->GET("/none", [](Context& c) { c.Status(204); });
    // The request's field names and body; a cookie comes back in a field of its own.
    auto fields = [](Context& c) {
      std::string seen;
      for (std::size_t i = 0; i < c.request().headers.size(); ++i)
        seen += std::string(c.request().headers.field(i).name) + ",";
      if (auto cookie = c.GetCookie("k")) c.SetHeader("X-Cookie", *cookie);
      c.String(200, seen + "|" + c.Body());
    };
    engine_->GET("/fields", fields);
    engine_->POST("/fields", fields);
    engine_->Static("/files", (dir_ / "files").string());
    ASSERT_TRUE(engine_->LoadTemplates((dir_ / "templates" / "*").string()));
    auto port = engine_->Start("0");
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
  }
  void TearDown() override {
    engine_.reset();
    fs::remove_all(dir_);
  }

  // Uses a connection of its own for each request. A missing answer is recorded as a failure and
  // replaced by an empty one with status 0, so the caller can go on without dereferencing nothing.
  RawResponse Ask(std::string_view request, bool head = false) {
    Client c(port_);
    c.Send(request);
    auto r = c.Read(head);
    EXPECT_TRUE(r) << request;
    return r.value_or(RawResponse{});
  }

  void WaitUntilSlowRuns() {
    std::unique_lock<std::mutex> lock(mutex_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [this] { return slow_running_; }));
  }

  fs::path dir_;
  std::string file_;
  std::unique_ptr<Engine> engine_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  bool slow_running_ = false;  // /slow has begun (its request is in flight)
};

TEST_F(EngineTest, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  Client c(port_);
  // All four requests are sent before any answer is read. The POST sits in the middle because its
  // body must be consumed to the byte, or the GET behind it would be parsed from the wrong place.
  c.Send(Get("/users/1") + Get("/users/2") +
         "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nbody" + Get("/hello"));
  for (std::string_view want : {"user 1", "user 2", "body", "hello"}) {
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, want);
    EXPECT_EQ(r->Header("x-mw"), "1");
  }
  c.Send(Get("/hello", "Connection: close\r\n"));
  EXPECT_EQ(c.Read()->body, "hello");
  EXPECT_TRUE(c.Closed());
}

// The answer's head: the version of the request, Connection where its default
// does not hold, the length of the body sent (a handler's own length only for
// HEAD), none for an answer without a body; a chunked body arrives whole.
TEST_F(EngineTest, AnswerHeadsFollowTheRequest) {
  {
    Client c(port_);
    // HTTP/1.0 closes by default, so the closing needs no Connection field.
    c.Send("GET /hello HTTP/1.0\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");
    EXPECT_EQ(r->Header("connection"), "");
    EXPECT_TRUE(c.Closed());
  }
  {
    Client c(port_);
    // Staying open departs from the default of HTTP/1.0 and has to be stated. The HTTP/1.1 request
    // that follows on the same connection gets no such field, so the choice is made per request,
    // not per connection.
    c.Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("connection"), "keep-alive");
    c.Send(Get("/none"));
    r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    EXPECT_FALSE(r->headers.contains("content-length"));
    EXPECT_FALSE(r->headers.contains("connection"));
    c.Send(Get("/own-fields", "Connection: close\r\n"));
    r = c.Read();
    ASSERT_TRUE(r);
    // The handler asked for 999, but three bytes are sent. With the handler's number the client
    // would wait for 996 bytes that don't come.
    EXPECT_EQ(r->Header("content-length"), "3");
    EXPECT_EQ(r->body, "abc");
    EXPECT_EQ(r->Header("connection"), "close");
    EXPECT_TRUE(c.Closed());
  }
  // The handler writes no body for HEAD, so the length it sets is the one that can be reported.
  RawResponse head = Ask("HEAD /own-fields HTTP/1.1\r\nHost: t\r\n\r\n", true);
  EXPECT_EQ(head.Header("content-length"), "999");
  RawResponse chunked =
      Ask("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
          "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.body, "hello world");
  // The chunks of 5 and 6 bytes are joined, and the echo is sent with their total as its length.
  EXPECT_EQ(chunked.Header("content-length"), "11");
}

// A connection reuses the buffers of one exchange for the next (a large one's
// are let go): nothing of a request or its answer reaches the next.
TEST_F(EngineTest, AKeptAliveConnectionCarriesNothingIntoTheNextExchange) {
  const std::string large(20000, 'v');
  // The order matters: requests with a cookie, a body or a large field are followed by ones
  // without, where anything left over would show up in the echoed names, the body or X-Cookie.
  struct Exchange {
    std::string request, body, cookie;
  } exchanges[] = {
      {"POST /fields HTTP/1.1\r\nHost: t\r\nCookie: k=1\r\nX-A: a\r\nContent-Length: 4\r\n\r\nbody",
       "Host,Cookie,X-A,Content-Length,|body", "1"},
      {Get("/fields"), "Host,|", ""},
      {"POST /fields HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nxy", "Host,Content-Length,|xy", ""},
      {Get("/fields", "X-Large: " + large + "\r\nCookie: k=2\r\n"), "Host,X-Large,Cookie,|", "2"},
      {Get("/fields"), "Host,|", ""},
  };
  Client c(port_);
  for (const Exchange& e : exchanges) {
    c.Send(e.request);
    auto r = c.Read();
    ASSERT_TRUE(r) << e.body;
    EXPECT_EQ(r->body, e.body);
    EXPECT_EQ(r->Header("x-cookie"), e.cookie) << e.body;
    EXPECT_EQ(r->Header("x-mw"), "1");
    EXPECT_EQ(r->Header("content-length"), std::to_string(e.body.size()));
    // An exact count also catches a stray field that no other check names; X-Cookie is the fifth
    // when a cookie was sent.
    EXPECT_EQ(r->headers.size(), e.cookie.empty() ? 4u : 5u)
        << e.body;  // X-Mw, Content-Type, Date, Content-Length
  }
}

TEST_F(EngineTest, UnmatchedRequests) {
  RawResponse r = Ask(Get("/nope"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("x-mw"), "1");  // the middleware ran

  r = Ask("POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");  // another method: 404, not 405
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");

  // The slash is dropped and the query kept. A POST gets 307 instead of 301, because clients may
  // turn a redirected POST into a GET on a 301 but must keep method and body on a 307.
  r = Ask(Get("/hello/?a=1"));
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("location"), "/hello?a=1");
  r = Ask("POST /echo/ HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.Header("location"), "/echo");
  // For a static directory the redirect goes the other way and adds the slash.
  EXPECT_EQ(Ask(Get("/files")).Header("location"), "/files/");
}

// A CR or LF in a value taken from the request never starts a header field of its own.
TEST_F(EngineTest, HeaderValuesStayOneLine) {
  RawResponse r = Ask(Get("/go?to=%2Fok%0D%0ASet-Cookie:%20evil=1%0AX-Evil:%201"));
  EXPECT_EQ(r.status, 307);
  // Each CR and each LF becomes one space, so %0D%0A leaves two spaces and the lone %0A one.
  EXPECT_EQ(r.Header("location"), "/ok  Set-Cookie: evil=1 X-Evil: 1");
  EXPECT_EQ(r.Header("set-cookie"), "");
  EXPECT_EQ(r.Header("x-evil"), "");
}

TEST_F(EngineTest, AnswersAndParams) {
  // In a query "+" stands for a space and %26 for "&", so the handler sees "a b&".
  RawResponse r = Ask(Get("/json?q=a+b%26"));
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"q":"a b&"})");
  EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(Ask(Get("/users/a%20b")).body, "user a b");
  EXPECT_FALSE(r.Header("date").empty());
}

TEST_F(EngineTest, HtmlIsEscapedByContext) {
  RawResponse r = Ask(Get("/page"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
  // The same engine escapes for two places: the quotes inside the attribute become &quot;, which
  // keeps the value from ending it, and the markup in the text becomes plain characters.
  EXPECT_EQ(r.body, "<p title=\"&quot;x&quot;\">&lt;b&gt;&amp;</p>");
}

TEST_F(EngineTest, AFaultIsAnsweredFiveHundredAndTheConnectionGoesOn) {
  Client c(port_);
  // Both requests go out together, so the second answer shows that the exception cost neither the
  // connection nor the input already received. The exception's text does not reach the client.
  c.Send(Get("/throw") + Get("/hello"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(c.Read()->body, "hello");
}

TEST_F(EngineTest, ABlockedHandlerDoesNotStallOtherConnections) {
  Client slow(port_);
  slow.Send(Get("/slow"));
  // /slow holds its worker until /release has been served on another connection.
  EXPECT_EQ(Ask(Get("/release")).body, "ok");
  // The test holds in whichever order the two requests reach their handlers, because the flag
  // stays set once /release has run.
  EXPECT_EQ(slow.Read()->body, "released");
}

// A graceful stop: the request in flight gets its whole answer (its
// connection's last), an idle keep-alive connection is closed, and a new
// connection is refused.
TEST_F(EngineTest, ShutdownFinishesRequestsInFlightAndRefusesNewConnections) {
  Client idle(port_);
  idle.Send(Get("/hello"));
  ASSERT_EQ(idle.Read()->body, "hello");
  Client busy(port_);
  busy.Send(Get("/slow"));
  WaitUntilSlowRuns();  // /slow is running
  std::size_t cut = 0;
  std::thread stopper(
      [&] { cut = engine_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)); });
  EXPECT_TRUE(idle.Closed());
  EXPECT_THROW(Client refused(port_), std::runtime_error);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
  }
  cv_.notify_all();
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "released");
  EXPECT_EQ(r->Header("connection"), "close");
  EXPECT_TRUE(busy.Closed());
  stopper.join();
  EXPECT_EQ(cut, 0u);
}

// Requests still running at the deadline are cut, and counted.
TEST_F(EngineTest, ShutdownCutsWhatOutlastsTheDeadline) {
  Client busy(port_);
  busy.Send(Get("/slow"));
  WaitUntilSlowRuns();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(engine_->Shutdown(start + std::chrono::milliseconds(300)), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(busy.Closed());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;  // lets the worker go, so that the engine can be destroyed
  }
  cv_.notify_all();
}

TEST_F(EngineTest, BodyAboveTheLimitIsRefusedFromItsHeaders) {
  Client c(port_);
  // Only the head is sent: the answer must come without the body.
  c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1025\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  // 1025 is one byte above the limit, and the announced length is enough to decide.
  EXPECT_EQ(r->status, 413);
  EXPECT_TRUE(c.Closed());

  // A client that sends the body anyway still gets the answer.
  Client eager(port_);
  // Closing a TCP socket with unread input can reset the connection and discard an answer already
  // sent. The large body provokes that case, and the 413 must still arrive.
  eager.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'x'));
  r = eager.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);

  Client chunked(port_);
  // Chunk sizes are hexadecimal: 400 is 1024 bytes, exactly the limit, and the second chunk of one
  // byte goes past it. No total is announced, so the refusal has to come from counting what
  // arrives.
  chunked.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" +
               std::string(1024, 'a') + "\r\n1\r\nb\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.Read()->status, 413);

  // The limit itself is still allowed.
  EXPECT_EQ(
      Ask("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'z')).body,
      std::string(1024, 'z'));
}

TEST_F(EngineTest, ExpectContinueGetsAnInterimAnswer) {
  Client c(port_);
  c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  // Read() returns a 1xx answer by itself and without a body, so the final answer takes a second
  // call. The body is held back until the interim one has come, as a client that waits for it
  // would do.
  EXPECT_EQ(c.Read()->status, 100);
  c.Send("abc");
  EXPECT_EQ(c.Read()->body, "abc");
}

TEST_F(EngineTest, MalformedRequestGetsFourHundred) {
  EXPECT_EQ(Ask("GARBAGE\r\n\r\n").status, 400);
  EXPECT_EQ(Ask(Get("/bad%zz")).status, 400);
  // Request fields are kept as read: a CR, LF or NUL inside one is refused, never stored.
  using namespace std::string_literals;
  // The s suffix keeps the full length of a literal; without it the strings would end at their
  // embedded NUL and the test would send something else.
  for (std::string field : {"X-A: a\rb"s, "X-A: a\0b"s, "X\0A: b"s, "X-A: a\x01b"s}) {
    // GET has no route on /echo, so a request that got past the parser would be answered 404. The
    // 400 shows that it was refused before routing.
    EXPECT_EQ(Ask("GET /echo HTTP/1.1\r\nHost: t\r\n" + field + "\r\n\r\n").status, 400) << field;
  }
}

// Framing that another parser could read otherwise (a proxy taking the body
// for a second request, or the reverse) is refused and the connection closed,
// so nothing after the head can run as a request of its own.
TEST_F(EngineTest, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
  const std::string smuggled = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string chunk = "0\r\n\r\n";
  const char* refused[] = {
      "Transfer-Encoding: chunked, identity\r\n",
      "Transfer-Encoding: xchunked\r\n",
      "Transfer-Encoding: identity\r\n",
      "Transfer-Encoding: chunked, gzip\r\n",
      "Transfer-Encoding: gzip, chunked\r\n",
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
      "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: chunked;q=1\r\n",
  };
  for (const char* fields : refused) {
    Client c(port_);
    c.Send("POST /echo HTTP/1.1\r\nHost: t\r\n" + std::string(fields) + "\r\n" + chunk + smuggled);
    auto r = c.Read();
    ASSERT_TRUE(r) << fields;
    EXPECT_EQ(r->status, 400) << fields;
    EXPECT_TRUE(c.Closed()) << fields << ": a second answer came";
  }
  // HTTP/1.0 has no chunked coding: the field there is refused as well.
  Client old(port_);
  old.Send("POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk);
  EXPECT_EQ(old.Read()->status, 400);

  // The one accepted form, in any letter case and with blanks around it.
  for (const char* te : {"chunked", "CHUNKED", " Chunked "}) {
    Client c(port_);
    c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding:" + std::string(te) + "\r\n\r\n3\r\nabc\r\n" +
           chunk + smuggled);
    auto r = c.Read();
    ASSERT_TRUE(r) << te;
    EXPECT_EQ(r->status, 200) << te;
    EXPECT_EQ(r->body, "abc") << te;
    EXPECT_EQ(c.Read()->body, "hello") << te;  // the pipelined request after it
  }
}

TEST_F(EngineTest, StaticFiles) {
  RawResponse r = Ask(Get("/files/blob.bin"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, file_);  // byte for byte
  EXPECT_EQ(r.Header("accept-ranges"), "bytes");
  EXPECT_EQ(r.Header("etag"), "");
  std::string last_modified = r.Header("last-modified");
  ASSERT_FALSE(last_modified.empty());

  // The date is sent back just as it was received, so the file counts as unchanged; a date before
  // the file was written brings the whole file.
  EXPECT_EQ(Ask(Get("/files/blob.bin", "If-Modified-Since: " + last_modified + "\r\n")).status, 304);
  EXPECT_EQ(Ask(Get("/files/blob.bin", "If-Modified-Since: Mon, 01 Jan 1990 00:00:00 GMT\r\n")).status, 200);

  // Both ends of a range are included, so 2-5 is four bytes.
  r = Ask(Get("/files/blob.bin", "Range: bytes=2-5\r\n"));
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, file_.substr(2, 4));
  EXPECT_EQ(r.Header("content-range"), "bytes 2-5/" + std::to_string(file_.size()));
  // A range without a start counts from the end: the last three of 10240 bytes, 10237 to 10239.
  r = Ask(Get("/files/blob.bin", "Range: bytes=-3\r\n"));
  EXPECT_EQ(r.body, file_.substr(file_.size() - 3));
  // The start lies beyond the end of the file, so nothing can be sent and the answer gives the
  // size instead.
  r = Ask(Get("/files/blob.bin", "Range: bytes=999999-\r\n"));
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.Header("content-range"), "bytes */" + std::to_string(file_.size()));
  EXPECT_EQ(Ask(Get("/files/blob.bin", "Range: bytes=0-1,4-5\r\n")).body, file_);  // several ranges: all

  // HEAD: the length without the body, and the connection stays in step.
  Client c(port_);
  // If the file's bytes followed the head, the next Read() would find them in place of the second
  // answer.
  c.Send("HEAD /files/blob.bin HTTP/1.1\r\nHost: t\r\n\r\n" + Get("/hello"));
  auto head = c.Read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("content-length"), std::to_string(file_.size()));
  EXPECT_EQ(c.Read()->body, "hello");

  // The dots and the slash are tried plain and percent-encoded, so a path has to be judged after
  // decoding. The directory itself is refused like a missing file. The empty body sets these apart
  // from an unmatched route, which answers with a text.
  for (std::string_view bad : {"/files/missing", "/files/", "/files/../secret.txt",
                               "/files/%2e%2e/secret.txt", "/files/..%2fsecret.txt"}) {
    r = Ask(Get(bad));
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(r.body, "") << bad;
  }
}

// The deadlines of a keep-alive connection, one after the other on the same
// connection: waiting for the next request (idle), for the rest of a head and
// for the rest of a body. Each holds from its own start, whatever deadline
// came before it, and activity keeps an idle connection open.
TEST(EngineDeadlineTest, EachWaitOfAKeepAliveConnectionHasItsOwnDeadline) {
  // The idle time is well above the second allowed for a head or a body, so the time of a closing
  // tells which deadline caused it.
  Engine e(EngineOptions{.debug = false,
                         .io_threads = 1,
                         .worker_threads = 1,
                         .header_timeout_seconds = 1,
                         .body_timeout_seconds = 1,
                         .idle_timeout_seconds = 4});
  e.GET("/hello", [](Context& c) { c.String(200, "hello"); });
  e.POST("/echo", [](Context& c) { c.String(200, c.Body()); });
  auto port = e.Start("0");
  ASSERT_TRUE(port) << port.error().message();
  using Clock = std::chrono::steady_clock;
  auto seconds_since = [](Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
  };

  std::thread busy_client([&] {  // a request every half second, past the first idle deadline
    Client busy(*port);
    const auto opened = Clock::now();
    // 5.5 s is past the idle time of 4 s, so a deadline set once and not renewed would cut this
    // client off during the loop.
    while (seconds_since(opened) < 5.5) {
      busy.Send(Get("/hello"));
      auto r = busy.Read();
      ASSERT_TRUE(r) << "closed while in use, after " << seconds_since(opened) << " s";
      EXPECT_EQ(r->body, "hello");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const auto idle_since = Clock::now();
    EXPECT_TRUE(busy.Closed());
    // The last pause of half a second already used part of the idle time, so about 3.5 of the 4 s
    // are left here; the bounds leave room on both sides.
    EXPECT_GT(seconds_since(idle_since), 3.0) << "closed before its idle time";
    EXPECT_LT(seconds_since(idle_since), 6.0);
  });

  // After an answer and a pause (the idle deadline set, the head's of the
  // first request passed), a head that stops halfway, or a body that does:
  // each cut off by its own deadline of a second, well before the idle one.
  std::vector<std::thread> stalled;
  for (const std::string stall :
       {"GET /hello HTTP/1.1\r\nHo", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nab"}) {
    // `stall` is captured by value because the loop's variable is gone once the iteration ends,
    // while the thread may still be using it.
    stalled.emplace_back([&, stall] {
      Client c(*port);
      c.Send(Get("/hello"));
      ASSERT_TRUE(c.Read());
      // Longer than the head's second and shorter than the idle time, so the connection must still
      // be open and the first request's deadline must no longer count.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      const auto sent = Clock::now();
      c.Send(stall);
      auto r = c.Read();
      ASSERT_TRUE(r) << stall;
      EXPECT_EQ(r->status, 408) << stall;
      EXPECT_GT(seconds_since(sent), 0.5) << stall;
      // After the pause the idle deadline would still be 2.5 s away, so an answer within 2 s can't
      // come from it.
      EXPECT_LT(seconds_since(sent), 2.0) << stall;
    });
  }
  // The threads hold references to the port and the clock helper and talk to the engine, so they
  // must end before the test returns.
  for (std::thread& t : stalled) t.join();
  busy_client.join();
}

TEST(EngineListenTest, RefusesABadOrTakenPort) {
  Engine first(EngineOptions{.debug = false, .io_threads = 1, .worker_threads = 1});
  auto port = first.Start("0");
  ASSERT_TRUE(port);
  Engine second(EngineOptions{.debug = false, .io_threads = 1, .worker_threads = 1});
  // The first engine still holds the port, so binding it again must fail, and the message has to
  // name it.
  auto taken = second.Start(std::to_string(*port));
  ASSERT_FALSE(taken);
  EXPECT_THAT(taken.error().message(), HasSubstr("listen tcp :" + std::to_string(*port)));
  // Empty, a service name, above 65535, negative and a number with text behind it: the whole
  // string must be a valid port number.
  for (std::string_view bad : {"", "http", "70000", "-1", "80x"}) {
    Engine e(EngineOptions{.debug = false, .io_threads = 1, .worker_threads = 1});
    EXPECT_FALSE(e.Start(bad)) << bad;
  }
}

TEST(EngineRouteTest, AConflictingRouteStopsStart) {
  Engine e(EngineOptions{.debug = false, .io_threads = 1, .worker_threads = 1});
  e.GET("/a/:x", [](Context&) {});
  // The same path with another parameter name at the same place. The registration itself reports
  // nothing here; the error comes out of Start().
  e.GET("/a/:y", [](Context&) {});
  auto r = e.Start("0");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr(":y conflicts with :x"));
}

class TemplateLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("http_tmpl_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Replaces a file of the same name. The temporary stream is closed at the end of the statement,
  // so the text is on disk before the next step reads it.
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  std::string Pattern() const { return (dir_ / "*").string(); }
  fs::path dir_;
};

TEST_F(TemplateLoadTest, RefusesNoFilesBadFilesAndUnescapedTemplates) {
  Engine e(EngineOptions{.debug = false, .io_threads = 1, .worker_threads = 1});
  auto s = e.LoadTemplates(Pattern());
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("matches no files"));

  Write("plain.tmpl", "<p>{{v}}</p>");
  s = e.LoadTemplates(Pattern());
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("AUTOESCAPE"));

  // The escaping marker is present this time, so the section that is opened and not closed is what
  // remains to be refused, and the message names the file.
  Write("plain.tmpl", "{{%AUTOESCAPE context=\"HTML\"}}<p>{{#open}}</p>");
  s = e.LoadTemplates(Pattern());
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("plain.tmpl"));
}

TEST_F(TemplateLoadTest, DebugModeRereadsTheFileAtEveryRendering) {
  Write("app.tmpl", "{{%AUTOESCAPE context=\"HTML\"}}one {{v}}");
  Engine e(EngineOptions{.debug = true, .io_threads = 1, .worker_threads = 1});
  e.GET("/", [](Context& c) { (void)c.HTML(200, "app.tmpl", {{"v", "<"}}); });
  ASSERT_TRUE(e.LoadTemplates(Pattern()));
  auto port = e.Start("0");
  ASSERT_TRUE(port);
  auto ask = [&] {
    Client c(*port);
    c.Send(Get("/"));
    return c.Read().value_or(RawResponse{});
  };
  EXPECT_EQ(ask().body, "one &lt;");
  // Changed on disk without another LoadTemplates(), so the new text can only come from reading
  // the file again.
  Write("app.tmpl", "{{%AUTOESCAPE context=\"HTML\"}}two {{v}}");
  EXPECT_EQ(ask().body, "two &lt;");
  fs::remove(dir_ / "app.tmpl");
  RawResponse gone = ask();
  // With the file gone, the rendering fails instead of falling back on the text read before.
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.body, "");
}

}  // namespace
}  // namespace http
