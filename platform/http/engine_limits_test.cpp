// The engine's time-outs and connection caps over real sockets, with
// one-second settings.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/engine.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

// A raw connection; Reply() reads until the server closes (or 10 s pass).
class Conn {
 public:
  // `from`: the client's own address (any of 127.0.0.0/8 is this machine).
  explicit Conn(std::uint16_t port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Conn() { ::close(fd_); }
  bool ok() const { return ok_; }
  void Send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Reads until `bytes` came in all (or 10 s passed); how many did.
  std::size_t ReadBytes(std::size_t bytes) {
    std::size_t got = 0;
    auto end = Clock::now() + std::chrono::seconds(10);
    char buf[65536];
    while (got < bytes && Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }
  // Whether anything arrives within `ms`.
  bool AnswersWithin(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  // Everything the server sends until it closes; `closed` tells whether it did.
  std::string ReadUntilClosed(bool& closed, int timeout_ms = 10000) {
    std::string out;
    closed = false;
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      int left =
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (::poll(&p, 1, std::max(left, 1)) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Whether the server closed the connection within `ms` (reading what it sent).
  bool ClosedWithin(int ms) {
    bool closed = false;
    ReadUntilClosed(closed, ms);
    return closed;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

constexpr std::string_view kGet = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
constexpr std::size_t kBig = 16u << 20;  // more than a socket takes at once

class EngineLimitsTest : public ::testing::Test {
 protected:
  void Start(EngineOptions options) {
    options.debug = false;
    options.io_threads = 2;
    options.worker_threads = 4;
    engine_ = std::make_unique<Engine>(std::move(options));
    engine_->GET("/hello", [](Context& c) { c.String(200, "hello"); });
    engine_->POST("/echo", [](Context& c) { c.String(200, c.Body()); });
    engine_->GET("/big", [](Context& c) { c.String(200, std::string(kBig, 'b')); });
    auto port = engine_->Start("0");
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
  }
  // One request on a connection of its own: its status line, or empty.
  std::string Hello() {
    Conn c(port_);
    c.Send("GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    bool closed = false;
    std::string reply = c.ReadUntilClosed(closed, 5000);
    return reply.substr(0, reply.find("\r\n"));
  }

  std::unique_ptr<Engine> engine_;
  std::uint16_t port_ = 0;
};

TEST_F(EngineLimitsTest, AHeadCutOffByItsTimeOutGets408) {
  Start({.header_timeout_seconds = 1});
  Conn half(port_), dribble(port_), silent(port_);
  half.Send("GET /hello HTTP/1.1\r\nHo");
  auto start = Clock::now();
  // A head sent a byte at a time keeps arriving, but the time-out is for the whole head.
  std::string head(kGet);
  // Six bytes 300 ms apart take at least 1.8 s, so the head is still unfinished when its one
  // second is over.
  for (std::size_t i = 0; i < 6; ++i) {
    dribble.Send(head.substr(i, 1));
    EXPECT_EQ(Hello(), "HTTP/1.1 200 OK") << "others are served meanwhile";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  bool closed = false;
  std::string reply = half.ReadUntilClosed(closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 408 Request Timeout");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
  reply = dribble.ReadUntilClosed(closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 408 Request Timeout");
  // Nothing sent at all: closed without an answer.
  reply = silent.ReadUntilClosed(closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(reply, "");
}

// A head that keeps coming a byte at a time, each byte well within a second of
// the one before, but that would take four seconds in all: the 408 comes at the
// head's deadline, while the client is still sending.
TEST_F(EngineLimitsTest, ADribbledHeadGets408AtItsDeadlineNotAfterItsLastByte) {
  Start({.header_timeout_seconds = 1});
  const std::string head = "GET /hello HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(20, 'p') + "\r\n\r\n";
  Conn dribble(port_);
  std::size_t sent = 0;
  while (sent < head.size()) {
    dribble.Send(head.substr(sent++, 1));
    if (dribble.AnswersWithin(80)) break;
  }
  EXPECT_LT(sent, head.size()) << "answered only once the whole head had come";
  bool closed = false;
  std::string reply = dribble.ReadUntilClosed(closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 408 Request Timeout");
}

TEST_F(EngineLimitsTest, AStalledBodyGets408AndAnIdleConnectionIsClosed) {
  // The head's time-out is well above the other two, so the waits below run into the body's or the
  // idle one first.
  Start({.header_timeout_seconds = 5, .body_timeout_seconds = 1, .idle_timeout_seconds = 1});
  Conn upload(port_);
  // 15 of the 100 announced bytes, so the server is left waiting for the other 85.
  upload.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nonly part of it");
  bool closed = false;
  std::string reply = upload.ReadUntilClosed(closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 408 Request Timeout");

  Conn keep(port_);
  keep.Send(kGet);
  auto start = Clock::now();
  reply = keep.ReadUntilClosed(closed);
  EXPECT_TRUE(closed) << "idle after its answer";
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 200 OK");
  // The clock is started after the request was sent, so the measured time can fall a little short
  // of the full second; 100 ms are allowed for that.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));

  // Within the idle time, the next request is served with a fresh head time-out.
  Conn again(port_);
  again.Send(kGet);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Connection: close ends the second exchange, so the read returns without waiting for the idle
  // time-out.
  again.Send("GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  reply = again.ReadUntilClosed(closed);
  std::size_t answers = 0;
  for (std::size_t at = reply.find("HTTP/1.1 200 OK"); at != std::string::npos;
       at = reply.find("HTTP/1.1 200 OK", at + 1)) {
    ++answers;
  }
  EXPECT_EQ(answers, 2u) << reply;
}

TEST_F(EngineLimitsTest, ConnectionsPastACapAreClosedAtOnce) {
  // The cap per client is below the total, so a third connection from this address exceeds the
  // former while the total still has room.
  Start({.max_connections = 3, .max_connections_per_client = 2});
  std::vector<std::unique_ptr<Conn>> open;
  for (int i = 0; i < 2; ++i) open.push_back(std::make_unique<Conn>(port_));
  // connect() can return before the engine has accepted the connection. The pause lets both be
  // counted before the third arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Conn third(port_);
  EXPECT_TRUE(third.ClosedWithin(2000)) << "a third from the same address";
  // Destroying the Conn closes its socket; the engine then needs a moment to notice and free the
  // place.
  open.pop_back();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Hello(), "HTTP/1.1 200 OK") << "a place came free";
}

TEST_F(EngineLimitsTest, TheTotalCapAndUncappedPeers) {
  Start({.max_connections = 3, .max_connections_per_client = 1, .uncapped_peer = [](std::string_view peer) {
           return peer == "127.0.0.1";
         }});
  std::vector<std::unique_ptr<Conn>> open;
  for (int i = 0; i < 3; ++i) open.push_back(std::make_unique<Conn>(port_));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Conn fourth(port_);
  EXPECT_TRUE(fourth.ClosedWithin(2000)) << "past the total";
  open.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Hello(), "HTTP/1.1 200 OK");
}

// A client that does not read its answers holds at most its budget in our
// buffers: past it, none of its connections is read until it drains. Other
// clients are served meanwhile.
TEST_F(EngineLimitsTest, AClientThatDoesNotReadIsNotReadUntilItDrains) {
  Start({.max_buffered_bytes_per_client = 1u << 20});
  Conn hog(port_, "127.0.0.1");
  hog.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  // The answer has begun (what the socket did not take waits for the client,
  // counted as it was left): a slow machine may take a while to get there.
  ASSERT_TRUE(hog.AnswersWithin(10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Conn same(port_, "127.0.0.1");
  same.Send(kGet);
  Conn other(port_, "127.0.0.2");
  other.Send(kGet);
  EXPECT_TRUE(other.AnswersWithin(2000)) << "another client waits for nobody";
  EXPECT_FALSE(same.AnswersWithin(500)) << "the client's other connection was read";
  EXPECT_GT(hog.ReadBytes(kBig), kBig - 1);
  EXPECT_TRUE(same.AnswersWithin(2000)) << "not read once the client drained";
}

// Through a proxy, the client is the one the proxy names for each request.
TEST_F(EngineLimitsTest, BehindAProxyTheBudgetIsTheNamedClients) {
  Start({.max_buffered_bytes_per_client = 1u << 20,
         .uncapped_peer = [](std::string_view) { return true; },
         .client_of = [](const Request& r) { return std::string(r.headers.Get("X-Client")); }});
  auto get = [](std::string_view path, std::string_view client) {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nX-Client: " + std::string(client) +
           "\r\n\r\n";
  };
  Conn hog(port_);
  hog.Send(get("/big", "a"));
  ASSERT_TRUE(hog.AnswersWithin(10000));  // the answer has begun, the rest waits for the client
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Conn same(port_);
  same.Send(get("/hello", "a"));
  Conn other(port_);
  other.Send(get("/hello", "b"));
  EXPECT_TRUE(other.AnswersWithin(2000)) << "another client behind the proxy waits for nobody";
  EXPECT_FALSE(same.AnswersWithin(500)) << "the client got a further answer";
  EXPECT_GT(hog.ReadBytes(kBig), kBig - 1);
  EXPECT_TRUE(same.AnswersWithin(2000)) << "not answered once the client drained";
}

// Bodies being received count too: a second large upload of the same client
// waits until the first is over, or until it fits.
TEST_F(EngineLimitsTest, LargeBodiesOfOneClientWaitForItsBudget) {
  Start({.max_body_bytes = 1u << 20, .max_buffered_bytes_per_client = 1u << 20});
  const std::string head = "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 600000\r\n\r\n";
  Conn first(port_, "127.0.0.1");
  first.Send(head + std::string(1000, 'a'));  // admitted; the rest of its body is still to come
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Conn second(port_, "127.0.0.1");
  second.Send(head + std::string(600000, 'b'));
  Conn other(port_, "127.0.0.2");
  other.Send(head + std::string(600000, 'c'));
  EXPECT_GT(other.ReadBytes(600000), 600000u) << "another client's upload waits for nobody";
  EXPECT_FALSE(second.AnswersWithin(500)) << "both uploads were taken in at once";
  first.Send(std::string(599000, 'a'));
  EXPECT_GT(first.ReadBytes(600000), 600000u);
  EXPECT_GT(second.ReadBytes(600000), 600000u) << "the second upload went on once the first was over";
}

// The wait for room counts as receiving the body: it ends with the body's time-out.
TEST_F(EngineLimitsTest, AnUploadWaitingForItsBudgetTimesOutAsAStalledOne) {
  Start({.max_body_bytes = 1u << 20, .body_timeout_seconds = 1, .max_buffered_bytes_per_client = 1u << 20});
  const std::string head = "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 600000\r\n\r\n";
  Conn first(port_);
  first.Send(head);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Conn second(port_);
  second.Send(head + std::string(600000, 'b'));
  bool closed = false;
  EXPECT_EQ(second.ReadUntilClosed(closed, 5000).substr(0, 25), "HTTP/1.1 408 Request Time");
}

// Near the cap of all connections, idle keep-alive connections go sooner.
TEST_F(EngineLimitsTest, IdleConnectionsGoSoonerNearTheConnectionCap) {
  Start({.idle_timeout_seconds = 60, .max_connections = 5, .pressed_idle_timeout_seconds = 1});
  auto idle_after_one_request = [this] {
    auto c = std::make_unique<Conn>(port_);
    c->Send(kGet);
    EXPECT_TRUE(c->AnswersWithin(2000));
    return c;
  };
  std::vector<std::unique_ptr<Conn>> open;
  for (int i = 0; i < 4; ++i) open.push_back(idle_after_one_request());  // 80%: not past it
  EXPECT_FALSE(open[0]->ClosedWithin(2500));
  open.push_back(idle_after_one_request());
  // Past it: idle ones are closed until the count is back at 80%.
  std::size_t closed = 0;
  for (int round = 0; round < 40 && closed == 0; ++round) {
    for (auto& c : open) closed += c->ClosedWithin(50) ? 1 : 0;
  }
  EXPECT_EQ(closed, 1u);
}

}  // namespace
}  // namespace http
