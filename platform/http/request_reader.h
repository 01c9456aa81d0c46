// Reading a request off a connection: a parser that fills a Request as it
// goes, the fast path that parses what a buffer already holds, and the reads
// of the rest of a head or body under a deadline.
//
//   RequestParser parser(request);
//   beast::error_code ec;
//   if (!ParseBuffered(buffer, parser, ec, HeadDone)) {       // the head came whole: no read
//     RequestRead r = co_await ReadHead(stream, buffer, parser, deadline, started + timeout);
//     ...                                                     // r.timed_out: 408
//   }
//
// A request that came whole in one read is parsed without an asynchronous
// operation (and without the coroutine a read costs): callers try
// ParseBuffered first, and read only when it says more must come.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "http/context.h"
#include "http/deadline.h"

namespace http {

// Parses a request straight into a Request: the fields and the body go where
// the handlers read them, with no message of Beast's in between. Framing two
// parsers could read differently is refused (RFC 9112 6.1, 6.3): a proxy in
// front of us might take a body we skip for the next request. The only
// Transfer-Encoding accepted is one field of exactly "chunked", in HTTP/1.1,
// without Content-Length (bad_transfer_encoding otherwise).
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& request) : request_(request) {}

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value, error_code&) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  std::size_t on_body_impl(string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}

  Request& request_;
  int transfer_encodings_ = 0;
  bool chunked_alone_ = false;
  bool has_length_ = false;
};

// Whether a read of a request ended because it does not parse as HTTP/1.1,
// as opposed to a connection closed, reset or cut off.
bool IsMalformed(const boost::beast::error_code& ec);

inline bool HeadDone(const RequestParser& p) { return p.is_header_done(); }
inline bool MessageDone(const RequestParser& p) { return p.is_done(); }

// Parses what `buffer` already holds until `done(parser)`, as Beast's reads
// do before they read from the socket. True when that was enough or the
// parser failed (`ec` says which); false when more must be read.
template <class Parser, class Done>
bool ParseBuffered(boost::beast::flat_buffer& buffer, Parser& parser, boost::beast::error_code& ec,
                   Done done) {
  while (!done(parser)) {
    if (buffer.size() == 0) return false;
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == boost::beast::http::error::need_more) {
      ec = {};
      return false;
    }
    if (ec) return true;
    if (used == 0) return false;
  }
  return true;
}

// How a read of the rest of a head or body ended.
struct RequestRead {
  // Empty: done. Otherwise the parser's error (IsMalformed, header_limit,
  // body_limit) or the connection's: end_of_stream when it closed before a
  // byte of the message, partial_message when it closed within one.
  boost::beast::error_code ec;
  bool timed_out = false;  // the deadline passed first (ec is then the cancelled read's)
};

// Reads until the head of the request is done (parsing what `buffer` holds
// first), one read of the socket at a time. With `until`, the head must be
// done by then: one deadline for all of its reads, however the bytes come.
boost::asio::awaitable<RequestRead> ReadHead(boost::beast::tcp_stream& stream,
                                             boost::beast::flat_buffer& buffer, RequestParser& parser,
                                             Deadline& deadline,
                                             std::optional<Deadline::Clock::time_point> until);

// Reads the rest of the message after its head (parsing what `buffer` holds
// first), by `until` when given.
boost::asio::awaitable<RequestRead> ReadBody(boost::beast::tcp_stream& stream,
                                             boost::beast::flat_buffer& buffer, RequestParser& parser,
                                             Deadline& deadline,
                                             std::optional<Deadline::Clock::time_point> until);

// Splits a request target into its raw path and raw query. An absolute form
// ("http://host/p?q") keeps only the path; "*" stays as it is.
void SplitTarget(std::string_view target, std::string& raw_path, std::string& raw_query);

}  // namespace http
