/*
 * Builds the head of an answer by appending to a string that the caller can reuse. WriteHead
 * copies the handler's fields but holds back Content-Length and Connection, then writes its own
 * from the body, the request's method and version, and `keep_alive`. A Date is added only if the
 * handler gave none.
 */
#include "http/response_head.h"

#include <charconv>
#include <cstdint>
#include <ctime>
#include <ostream>  // for Beast's string view

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include "base/second_stamp.h"

namespace http {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

void AppendNumber(std::string& out, std::uint64_t n) {
  // The largest 64-bit number has 20 digits, so to_chars cannot run out of room and ec needs no
  // check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

}  // namespace

std::string_view HttpDateNow() {
  // One stamp per thread, so threads need no lock here.
  thread_local base::SecondStamp stamp("%a, %d %b %Y %H:%M:%S GMT", base::SecondStamp::kUtc);
  return stamp.For(std::time(nullptr));
}

void WriteHead(std::string& head, const Request& req, const Response& out, bool keep_alive) {
  head.clear();
  head += req.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  AppendNumber(head, static_cast<std::uint64_t>(out.status));
  head += ' ';
  beast::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(out.status));
  head.append(reason.data(), reason.size());
  head += "\r\n";
  bool has_date = false;
  std::string_view explicit_length;
  for (std::size_t i = 0; i < out.headers.size(); ++i) {
    const auto [name, value] = out.headers.field(i);
    if (beast::iequals(name, "Content-Length")) {
      // Kept for HEAD below; the first value that is not empty wins.
      if (explicit_length.empty()) explicit_length = value;
      continue;
    }
    if (beast::iequals(name, "Connection")) continue;
    has_date = has_date || beast::iequals(name, "Date");
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (!has_date) {
    head += "Date: ";
    head += HttpDateNow();
    head += "\r\n";
  }
  if (!Bodiless(out.status)) {
    head += "Content-Length: ";
    // HEAD may tell a length such as 999 while out.body is empty.
    if (req.method == "HEAD" && !explicit_length.empty()) {
      head += explicit_length;
    } else {
      AppendNumber(head, out.body.size());
    }
    head += "\r\n";
  }
  if (req.version == 10 && keep_alive) head += "Connection: keep-alive\r\n";
  if (req.version != 10 && !keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
}

}  // namespace http
