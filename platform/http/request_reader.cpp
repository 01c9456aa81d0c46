/*
 * Fills a Request directly from parser callbacks and reads from a socket the bytes that feed them.
 * Head and body are two steps over one parser and one buffer: ReadHead stops where the head ends,
 * and body bytes that came with it stay in the buffer for ReadBody. Each step arms the caller's
 * Deadline when given a time and disarms it at the end, which also tells whether time ran out.
 * Framing fields are tallied as they arrive and judged once the head is complete.
 */
#include "http/request_reader.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>

namespace http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

beast::string_view TrimBlanks(beast::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace

void RequestParser::on_request_impl(bhttp::verb, string_view method, string_view target, int version,
                                    error_code&) {
  // The views point into the read buffer, whose bytes are consumed after parsing, so the text is
  // copied.
  request_.method.assign(method.data(), method.size());
  request_.target.assign(target.data(), target.size());
  request_.version = version;
}

void RequestParser::on_field_impl(bhttp::field f, string_view name, string_view value, error_code&) {
  request_.headers.AddParsed({name.data(), name.size()}, {value.data(), value.size()});
  if (f == bhttp::field::transfer_encoding) {
    ++transfer_encodings_;
    // Speaks for the latest field only: "gzip, chunked" gives false, and a second field overwrites
    // the first one's answer. Hence the count beside it.
    chunked_alone_ = beast::iequals(TrimBlanks(value), "chunked");
  } else if (f == bhttp::field::content_length) {
    has_length_ = true;
  }
}

void RequestParser::on_header_impl(error_code& ec) {
  if (transfer_encodings_ == 0) return;
  // Judged after the last header field, so it makes no difference whether Content-Length came
  // before or after Transfer-Encoding.
  if (transfer_encodings_ > 1 || !chunked_alone_ || has_length_ || request_.version < 11)
    ec = bhttp::error::bad_transfer_encoding;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // Within the body limit: a larger declared length is refused before this.
  if (length) request_.body.reserve(static_cast<std::size_t>(*length));
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  request_.body.append(body.data(), body.size());
  // The full size tells the parser that these bytes are taken.
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  request_.body.append(body.data(), body.size());
  return body.size();
}

bool IsMalformed(const beast::error_code& ec) {
  // bad_method only serves to name the category. header_limit and body_limit belong to it too, so
  // a caller that answers those differently must test for them first.
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

asio::awaitable<RequestRead> ReadHead(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                      RequestParser& parser, Deadline& deadline,
                                      std::optional<Deadline::Clock::time_point> until) {
  parser.eager(false);  // the head only
  RequestRead out;
  if (until) deadline.Arm(*until);
  while (!ParseBuffered(buffer, parser, out.ec, HeadDone)) {
    auto [ec, n] =
        co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)), kUseTuple);
    // A failed read has n == 0, so committing before the error checks adds nothing.
    buffer.commit(n);
    if (ec == asio::error::eof) {
      // Closed within a head (partial_message) or before its first byte.
      if (parser.got_some()) {
        parser.put_eof(out.ec);
      } else {
        out.ec = bhttp::error::end_of_stream;
      }
      break;
    }
    if (ec) {
      out.ec = ec;
      break;
    }
  }
  out.timed_out = deadline.Disarm();
  co_return out;
}

asio::awaitable<RequestRead> ReadBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                      RequestParser& parser, Deadline& deadline,
                                      std::optional<Deadline::Clock::time_point> until) {
  parser.eager(true);  // the rest of the message
  RequestRead out;
  if (until) deadline.Arm(*until);
  auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kUseTuple);
  out.ec = ec;
  out.timed_out = deadline.Disarm();
  co_return out;
}

void SplitTarget(std::string_view target, std::string& raw_path, std::string& raw_query) {
  if (std::size_t scheme = target.find("://"); scheme != std::string_view::npos && target[0] != '/') {
    std::size_t slash = target.find('/', scheme + 3);
    std::size_t question = target.find('?', scheme + 3);
    std::size_t start = std::min(slash, question);
    target = start == std::string_view::npos ? std::string_view("/") : target.substr(start);
    if (!target.empty() && target[0] == '?') raw_path = "/";
  }
  std::size_t q = target.find('?');
  // raw_path must come in empty: text already in it counts as the path chosen above and is kept.
  if (raw_path.empty()) raw_path = std::string(target.substr(0, q));
  raw_query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
}

}  // namespace http
