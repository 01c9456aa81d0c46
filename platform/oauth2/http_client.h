// A small HTTP/1.1 client over libcurl, for the calls of an OAuth 2.0 client:
// the token request and requests to the provider's APIs.
//
//   oauth2::HttpClient client({.connect_timeout_seconds = 5, .timeout_seconds = 20});
//   auto request = oauth2::NewRequest("GET", "https://api.example.com/user");
//   if (!request) ... request.error().message() ...          // the URL does not parse
//   request->headers.emplace_back("Authorization", "token abc");
//   auto response = client.Do(*request);
//   if (!response) ... no answer: response.error().message() ...
//   if (!response->body_read) ... the answer broke off while its body arrived ...
//
// Only http and https are spoken; redirects are not followed (a 3xx is an
// answer like any other); certificates are checked against the system's trust
// store. The status of an answer is not judged: a 404 is a response.
//
// Thread safety: an HttpClient holds only its options and may be used from
// many threads at once; every call makes its own transfer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

struct sockaddr;

namespace oauth2 {

// Header fields in order; names compare without regard to letter case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;  // the request's own fields; the client adds Host, Accept, User-Agent
  std::string body;    // sent when not empty (and always for POST)
};

struct HttpResponse {
  int status = 0;
  HeaderList headers;  // of the final answer, in arrival order
  std::string body;
  // Fails when the answer's head arrived but its body could not be read
  // whole (the connection broke, the time-out struck, the body exceeded
  // ClientOptions::max_body_bytes); `body` then holds what arrived.
  base::Status body_read;

  // The first value of the header `name`, empty when absent.
  std::string_view Header(std::string_view name) const;
};

struct ClientOptions {
  long connect_timeout_seconds = 10;  // establishing the connection (TLS included); 0: libcurl's default
  long timeout_seconds = 30;          // the whole exchange; 0: none
  std::string user_agent = "oauth2-client";  // some APIs (GitHub's) refuse requests without one
  std::size_t max_body_bytes = 1u << 20;     // a larger answer fails its body_read
  // Connects only to public addresses (IsPublicAddress), judged at connect
  // time, after name resolution: a name that resolves to a private address
  // is refused too, whatever it resolved to a moment before. No proxy is used
  // then. The refusal fails the call with `<METHOD> "<url>": address <a> is
  // not public` (kInvalidArgument).
  bool public_addresses_only = false;
};

// Whether `address` (an IPv4 or IPv6 socket address) is one of the public
// internet: not unspecified, loopback, private (RFC 1918, unique local
// fc00::/7), shared (100.64.0.0/10), link-local, multicast, broadcast,
// documentation or benchmark ranges, nor an IPv4-mapped or -compatible form
// of one of those. Anything else (other families) is not public.
bool IsPublicAddress(const ::sockaddr* address);

// A request for `method` and `url`, with no header fields. Fails with
// `invalid URL "<url>": <reason>` when `url` is not an absolute http or https
// URL.
base::Result<HttpRequest> NewRequest(std::string method, std::string url);

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});

  // A client that sends "Authorization: Bearer <token>" with every request
  // (RFC 6750 section 2.1), replacing an Authorization field of the request.
  static HttpClient WithBearerToken(std::string token, ClientOptions options = {});

  // Sends `request` and gives the answer. Errors, when no answer came: the
  // URL's (as NewRequest), a header field holding CR, LF or NUL
  // (kInvalidArgument), and the transfer's `<METHOD> "<url>": <reason>`
  // (kUnavailable when the host could not be resolved or reached, kTimeout
  // when a time-out struck before the head of the answer arrived).
  base::Result<HttpResponse> Do(const HttpRequest& request) const;

  // Do() of a GET of `url`.
  base::Result<HttpResponse> Get(std::string url) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
  std::string bearer_token_;
};

}  // namespace oauth2
