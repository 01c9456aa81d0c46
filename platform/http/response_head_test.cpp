// The head of an answer as written on the wire, byte for byte.
#include "http/response_head.h"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

// A head with its Date line taken out, for exact comparisons.
std::string Head(const Request& req, const Response& out, bool keep_alive) {
  // Starts with old text, so each comparison also shows that WriteHead clears the buffer.
  std::string head = "left over from the previous answer";
  WriteHead(head, req, out, keep_alive);
  std::size_t date = head.find("Date: ");
  // Only a Date the engine added is removed, as its text changes with the clock; one set in `out`
  // stays. The count runs from "Date: " to the line's "\r\n", plus 2 for those two bytes.
  if (date != std::string::npos && out.headers.Get("Date").empty())
    head.erase(date, head.find("\r\n", date) + 2 - date);
  return head;
}

TEST(ResponseHeadTest, StatusLineLengthAndConnectionFollowTheRequest) {
  Request get11, get10, head11;
  get10.version = 10;
  head11.method = "HEAD";
  get11.method = get10.method = "GET";
  Response ok;
  ok.headers.Add("Content-Type", "text/plain");
  ok.body = "hello";
  Response no_content;
  no_content.status = 204;
  Response not_modified;
  not_modified.status = 304;
  // The reason then reads "<unknown-status>", and the empty body still gets a length of 0.
  Response odd;  // a status without a reason phrase of its own
  odd.status = 299;
  struct Case {
    const char* name;
    // References, so the requests and responses above must outlive the table.
    const Request& req;
    const Response& out;
    bool keep_alive;
    std::string want;
  } cases[] = {
      {"1.1 kept alive", get11, ok, true,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n"},
      {"1.1 closing", get11, ok, false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"},
      {"1.0 kept alive", get10, ok, true,
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\n"},
      {"1.0 closing", get10, ok, false,
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n"},
      {"HEAD tells the body's length", head11, ok, true,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n"},
      {"204 has no length", get11, no_content, true, "HTTP/1.1 204 No Content\r\n\r\n"},
      {"304 has no length", get11, not_modified, true, "HTTP/1.1 304 Not Modified\r\n\r\n"},
      {"unknown status", get11, odd, true, "HTTP/1.1 299 <unknown-status>\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Head(c.req, c.out, c.keep_alive), c.want) << c.name;
}

TEST(ResponseHeadTest, TheEngineOwnsLengthConnectionAndDateUnlessSet) {
  Request get, head;
  get.method = "GET";
  head.method = "HEAD";
  Response out;
  out.headers.Add("Content-Length", "999");  // a handler's own: only HEAD tells it
  out.headers.Add("Connection", "keep-alive");
  out.headers.Add("Set-Cookie", "a=1");
  out.headers.Add("Set-Cookie", "b=2");
  out.body = "abc";
  // The length comes from the 3 bytes of "abc", not from 999, and closing overrules the handler's
  // keep-alive. Both cookies stay as separate lines in their order.
  EXPECT_EQ(Head(get, out, false),
            "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: 3\r\nConnection: "
            "close\r\n\r\n");
  // The same answer to HEAD tells 999. Version 11 keeps the connection by default, so no
  // Connection line appears, not even the handler's.
  EXPECT_EQ(Head(head, out, true),
            "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: 999\r\n\r\n");

  std::string written;
  WriteHead(written, get, Response{}, true);
  // The leading "\r\n" makes the match start at a line of its own rather than inside some value.
  const std::size_t date = written.find("\r\nDate: ");
  ASSERT_NE(date, std::string::npos) << written;
  // 8 skips "\r\nDate: ", 29 is the length of the date, and 4 steps back to its " GMT"; the 6
  // characters from there take in the line's end. A date of any other length would fail.
  EXPECT_EQ(written.substr(date + 8 + 29 - 4, 6), " GMT\r\n") << written;  // "Sun, 03 Jan 2027 13:35:16 GMT"
  Response dated;
  dated.headers.Add("Date", "Thu, 01 Jan 1970 00:00:00 GMT");
  // Reuses `written`, whose earlier head must be gone. The handler's Date stands in its own place,
  // and no second one follows.
  WriteHead(written, get, dated, true);
  EXPECT_EQ(written, "HTTP/1.1 200 OK\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace http
