// Reading a request: the parser that fills a Request, the buffered fast
// path, and the reads of the rest of a head or body on a real socket pair,
// under a deadline.
#include "http/request_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

namespace http {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = Deadline::Clock;
using std::chrono::milliseconds;

// Parses `bytes` as they would sit in a connection's buffer.
struct Parsed {
  bool enough = false;  // ParseBuffered's answer
  beast::error_code ec;
  Request req;
};
// Runs the parser without a socket or coroutine. With `whole_message` false it stops at the end of
// the head, which is enough for errors raised there.
Parsed ParseAll(std::string_view bytes, bool whole_message) {
  Parsed p;
  beast::flat_buffer buffer;
  // buffer_copy returns the number of bytes copied, and commit makes just those readable.
  buffer.commit(asio::buffer_copy(buffer.prepare(bytes.size()), asio::buffer(bytes)));
  // The parser holds a reference to p.req, so parsing has to be over before p is returned.
  RequestParser parser(p.req);
  // An eager parser goes on from the head into the body within one put; otherwise it stops after
  // the head.
  parser.eager(whole_message);
  p.enough = whole_message ? ParseBuffered(buffer, parser, p.ec, MessageDone)
                           : ParseBuffered(buffer, parser, p.ec, HeadDone);
  return p;
}

TEST(RequestParserTest, FillsTheRequestAndRefusesFramingTwoParsersCouldReadDifferently) {
  Parsed p = ParseAll(
      "POST /a?b=1 HTTP/1.1\r\nHost: t\r\nX-A: one\r\nx-a: two\r\nContent-Length: 4\r\n\r\nbody", true);
  ASSERT_TRUE(p.enough);
  ASSERT_FALSE(p.ec) << p.ec.message();
  EXPECT_EQ(p.req.method, "POST");
  EXPECT_EQ(p.req.target, "/a?b=1");
  EXPECT_EQ(p.req.version, 11);
  // Names match without regard to case, and repeated fields stay separate values in their order.
  EXPECT_EQ(p.req.headers.GetAll("X-A"), (std::vector<std::string_view>{"one", "two"}));
  EXPECT_EQ(p.req.body, "body");
  // Blanks around "chunked" are accepted, and the chunks of 3 and 2 bytes are joined without their
  // size lines.
  p = ParseAll("POST / HTTP/1.1\r\nTransfer-Encoding:  chunked \r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
               true);
  ASSERT_TRUE(p.enough && !p.ec) << p.ec.message();
  EXPECT_EQ(p.req.body, "abcde");

  // The input ends inside a field, so the parser's need_more turns into "not enough" with no error
  // left in ec.
  p = ParseAll("GET / HTTP/1.1\r\nHost: t\r\nX-Half: ", false);
  EXPECT_FALSE(p.enough) << "more must be read";
  EXPECT_FALSE(p.ec);

  // One case for each clause of the check in on_header_impl: a length beside chunked, another
  // coding, a repeated field, and version 10.
  for (std::string_view refused : {
           "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
           "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
           "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
           "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       }) {
    p = ParseAll(refused, false);
    EXPECT_TRUE(p.enough) << refused;
    EXPECT_TRUE(IsMalformed(p.ec)) << refused << p.ec.message();
  }
  // The first two share the parser's error category and are excepted by name; operation_aborted is
  // of another category altogether.
  EXPECT_FALSE(IsMalformed(bhttp::error::end_of_stream));
  EXPECT_FALSE(IsMalformed(bhttp::error::partial_message));
  EXPECT_FALSE(IsMalformed(asio::error::operation_aborted));
}

TEST(RequestParserTest, SplitTarget) {
  struct Case {
    std::string_view target, path, query;
  } cases[] = {
      {"/a/b?x=1&y", "/a/b", "x=1&y"},
      {"/a%20b", "/a%20b", ""},
      {"/?", "/", ""},
      {"http://host:8080/p/q?r=s", "/p/q", "r=s"},
      {"http://host", "/", ""},
      {"http://host?x=1", "/", "x=1"},
      {"*", "*", ""},
  };
  for (const Case& c : cases) {
    // Fresh strings for each case, since SplitTarget keeps a path that is not empty.
    std::string path, query;
    SplitTarget(c.target, path, query);
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
  }
}

// A request being read on a loopback connection: the test writes on the
// client's end, on timers of the same context, while the server's end is read.
class Reading {
 public:
  Reading() {
    // Port 0 lets the system pick a free port. The acceptor is already listening, so the connect
    // below completes from its queue before accept is called, and one thread can do both.
    tcp::acceptor acceptor(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
    client_.connect(acceptor.local_endpoint());
    acceptor.accept(stream_.socket());
  }

  tcp::socket& client() { return client_; }
  RequestParser& parser() { return parser_; }
  const Request& req() const { return req_; }

  // Writes `bytes` on the client's end, `piece` bytes at a time, `gap` apart (while reads run).
  void Dribble(std::string bytes, milliseconds gap, std::size_t piece = 1) {
    // Timer, remaining bytes and function are shared because they are used from timer handlers
    // long after this call has returned.
    auto timer = std::make_shared<asio::steady_timer>(ioc_);
    auto rest = std::make_shared<std::string>(std::move(bytes));
    // The function captures itself only weakly, as a strong pointer would be a cycle that is never
    // freed. dribbles_ keeps it alive, and a pending wait holds a strong pointer of its own.
    auto step = std::make_shared<std::function<void()>>();
    *step = [this, timer, rest, gap, piece, weak = std::weak_ptr(step)] {
      const std::size_t n = std::min(piece, rest->size());
      boost::system::error_code ec;
      asio::write(client_, asio::buffer(rest->data(), n), ec);
      rest->erase(0, n);
      // A write error ends the dribble quietly, as when the other end is gone.
      if (ec || rest->empty()) return;
      timer->expires_after(gap);
      timer->async_wait([step = weak.lock()](boost::system::error_code e) {
        if (!e && step) (*step)();
      });
    };
    (*step)();
    dribbles_.push_back(step);
  }

  // Runs ReadHead (or ReadBody) until it ends (or a minute passes, for a broken deadline).
  std::optional<RequestRead> Read(bool head, std::optional<Clock::time_point> until) {
    std::optional<RequestRead> result;
    // The coroutine does not start until it is spawned. It takes its arguments by reference, which
    // works because they are members that outlive the read.
    auto read = head ? ReadHead(stream_, buffer_, parser_, deadline_, until)
                     : ReadBody(stream_, buffer_, parser_, deadline_, until);
    asio::co_spawn(ioc_, std::move(read), [&](std::exception_ptr, RequestRead r) { result = r; });
    // The same loop runs the read and the dribble's timers. run_one_for returns 0 when no handler
    // ran within its minute, so a read that hangs gives nullopt; the minute starts anew for each
    // handler.
    while (!result && ioc_.run_one_for(std::chrono::minutes(1))) {}
    return result;
  }

 private:
  // Declaration order matters: the context is destroyed after the sockets that use it, and parser_
  // and deadline_ are built from req_ and stream_, which must exist by then.
  asio::io_context ioc_;
  tcp::socket client_{ioc_};
  beast::tcp_stream stream_{ioc_};
  beast::flat_buffer buffer_;
  Request req_;
  RequestParser parser_{req_};
  Deadline deadline_{stream_.socket()};
  std::vector<std::shared_ptr<std::function<void()>>> dribbles_;
};

TEST(RequestReadTest, AHeadInPiecesIsReadWholeAndTheBodyAfterIt) {
  Reading r;
  // The head is 48 bytes, so the seventh piece of 7 (49 bytes so far) brings its end together with
  // the first body byte. The eighth brings the last 5.
  r.Dribble("POST /e HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\n\r\nabcdef", milliseconds(5), 7);
  auto read = r.Read(true, Clock::now() + std::chrono::minutes(1));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->ec) << read->ec.message();
  EXPECT_FALSE(read->timed_out);
  EXPECT_TRUE(r.parser().is_header_done());
  EXPECT_EQ(r.req().headers.Get("Host"), "t");
  EXPECT_NE(r.req().body, "abcdef") << "the head only";
  // Goes on with the same parser and buffer, so a body byte that came with the head is not lost.
  // nullopt sets no deadline.
  read = r.Read(false, std::nullopt);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->ec) << read->ec.message();
  EXPECT_EQ(r.req().body, "abcdef");
}

// The deadline is for the whole head: bytes that keep coming, each soon after
// the one before, do not put it off.
TEST(RequestReadTest, AHeadDribbledPastItsDeadlineIsCutOffAtTheDeadline) {
  Reading r;
  // 141 bytes, one at a time with 140 gaps of 10 ms, take at least 1.4 s. At 300 ms only about 30
  // have come.
  const std::string head = "GET /hello HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(100, 'p') + "\r\n\r\n";
  r.Dribble(head, milliseconds(10));  // more than a second in all
  const auto until = Clock::now() + milliseconds(300);
  auto read = r.Read(true, until);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->timed_out);
  EXPECT_GE(Clock::now(), until);
  // Bytes had arrived and the head was still open, so it was the deadline that ended the read and
  // not a silent or finished connection.
  EXPECT_TRUE(r.parser().got_some());
  EXPECT_FALSE(r.parser().is_header_done());
}

TEST(RequestReadTest, HowAHeadThatDoesNotComeWholeEnds) {
  struct Case {
    const char* name;
    std::string sent;
    bool close_after;
    std::uint32_t header_limit;
    bhttp::error want;
  } cases[] = {
      {"closed within the head", "GET / HTTP/1.1\r\nHo", true, 8192, bhttp::error::partial_message},
      {"closed before a byte", "", true, 8192, bhttp::error::end_of_stream},
      {"a head past its limit", "GET / HTTP/1.1\r\nX-Long: " + std::string(200, 'x'), false, 64,
       bhttp::error::header_limit},
  };
  for (const Case& c : cases) {
    Reading r;
    // Has to be set before the first byte is parsed. The last case sends 224 bytes without an end
    // of the head, well past 64.
    r.parser().header_limit(c.header_limit);
    asio::write(r.client(), asio::buffer(c.sent));
    // Closes the sending direction only: the server reads the bytes sent before it and then meets
    // the end of the stream.
    if (c.close_after) r.client().shutdown(tcp::socket::shutdown_send);
    auto read = r.Read(true, Clock::now() + std::chrono::minutes(1));
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(read->ec, c.want) << c.name << ": " << read->ec.message();
    // The deadline is a minute away, so each of these reads must end through its own error.
    EXPECT_FALSE(read->timed_out) << c.name;
  }
}

}  // namespace
}  // namespace http
