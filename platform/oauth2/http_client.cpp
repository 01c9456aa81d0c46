/*
 * Sends one HTTP request through libcurl and turns the outcome into a response or an error. Do()
 * checks the URL and the header fields, sets up a handle and runs it; meanwhile the callbacks
 * OnHeader, OnBody and, on request, OpenPublicSocket write into a Transfer on Do's stack.
 * Afterwards the HTTP status decides: with one, the caller gets a response whose body_read tells
 * whether the body is whole; without one, an error. LoadCurl() has to succeed before anything
 * calls Curl(), so the public entry points that need libcurl begin with it.
 */
#include "oauth2/http_client.h"

#include "libcurl/libcurl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace oauth2 {
namespace {

// libcurl's functions; only called after LoadCurl() succeeded.
const libcurl::Api& Curl() { return libcurl::Loaded(); }

using CurlDeleter = libcurl::Deleter;

// Reports a failed load as kUnavailable, so that callers get an ordinary error instead of a call
// through functions that were not loaded.
base::Status LoadCurl() {
  if (base::Result<const libcurl::Api*> api = libcurl::Load(); !api) {
    return base::Fail(base::Error::Unavailable("http: " + api.error().message()));
  }
  return {};
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal takes the length from a and would read past a
  // shorter b. The casts matter as well: std::tolower is undefined for a negative char.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The result is a view into s and lives no longer than its characters. Line breaks are cut at the
// end alone, where the header lines from libcurl carry their CRLF.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Lets libcurl's own URL parser judge, so the check agrees with what the transfer will accept.
// With flags 0 the parser guesses no scheme, which is why "/user" fails here.
base::Status CheckURL(const std::string& url) {
  std::unique_ptr<CURLU, CurlDeleter> parsed(Curl().url());
  if (!parsed) return base::Fail("invalid URL \"" + url + "\": out of memory");
  CURLUcode code = Curl().url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (code != CURLUE_OK) {
    return base::Fail(base::Error::Invalid("invalid URL \"" + url + "\": " + Curl().url_strerror(code)));
  }
  char* scheme = nullptr;
  if (Curl().url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
    return base::Fail(base::Error::Invalid("invalid URL \"" + url + "\": no scheme"));
  }
  std::string s = scheme;
  // url_get hands over an allocated string, so it is copied and then released before any of the
  // returns below.
  Curl().free(scheme);
  // The parser also accepts schemes such as ftp, so the scheme needs this test of its own.
  if (s != "http" && s != "https") {
    return base::Fail(
        base::Error::Invalid("invalid URL \"" + url + "\": unsupported protocol scheme \"" + s + "\""));
  }
  return {};
}

// Keeps a field from ending its line early and starting another one. A name must be non-empty and
// free of colons, blanks, line breaks and NUL; a value may hold colons and blanks. The lengths 6
// and 3 are spelled out because a view built from the bare literal would stop at the NUL and miss
// what follows it.
bool IsSafeField(std::string_view name, std::string_view value) {
  if (name.empty() || name.find_first_of(std::string_view(":\r\n\0 \t", 6)) != std::string_view::npos)
    return false;
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// What the callbacks of one transfer gather.
struct Transfer {
  // Do() moves this out as its result, so the callbacks fill the caller's response directly.
  HttpResponse response;
  std::size_t max_body = 0;
  // Tells a stop made by OnBody from a genuine write or connection error; Do() picks the message
  // by it.
  bool too_large = false;
  std::string refused_address;  // set when public_addresses_only refused a connection
};

bool PublicV4(std::uint32_t a) {
  auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x00000000, 8) ||                         // this network
           in(0x0a000000, 8) ||                         // private
           in(0x64400000, 10) ||                        // shared (carrier-grade NAT)
           in(0x7f000000, 8) ||                         // loopback
           in(0xa9fe0000, 16) ||                        // link-local
           in(0xac100000, 12) ||                        // private
           in(0xc0000000, 24) ||                        // protocol assignments
           in(0xc0000200, 24) ||                        // documentation
           in(0xc0a80000, 16) ||                        // private
           in(0xc6120000, 15) ||                        // benchmarking
           in(0xc6336400, 24) || in(0xcb007100, 24) ||  // documentation
           in(0xe0000000, 4) || in(0xf0000000, 4));     // multicast, reserved and broadcast
}

std::string AddressText(const struct sockaddr* address) {
  // The buffer fits the longest IPv6 text and so IPv4 too; for other families the "?" stays.
  char text[INET6_ADDRSTRLEN] = "?";
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return text;
}

// libcurl calls this with an already resolved address before it connects, so the address judged is
// the one that would be used. CURL_SOCKET_BAD fails this attempt, and libcurl may go on to another
// address of the host; refused_address therefore holds the latest refusal, even if a later attempt
// succeeds.
curl_socket_t OpenPublicSocket(void* user, curlsocktype purpose, struct curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN || !IsPublicAddress(&address->addr)) {
    t->refused_address = AddressText(&address->addr);
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype, address->protocol);
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // A chunk that would pass the limit is dropped whole, so the body keeps the chunks before it and
  // never exceeds max_body. A body of exactly max_body bytes is accepted.
  if (t->response.body.size() + n > t->max_body) {
    t->too_large = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  t->response.body.append(data, n);
  return n;
}

// Called once per header line, the status line and the closing blank line included. Any return
// value other than n would abort the transfer, so lines without a usable name are skipped by
// returning n.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new answer begins (after a 100 Continue)
    return n;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  t->response.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                   std::string(Trim(line.substr(colon + 1))));
  return n;
}

// Prefers the detail libcurl wrote into the error buffer and falls back to the generic text of the
// code when the buffer is empty. The code chooses the error kind callers can act on; what is not
// listed becomes a plain error.
base::Error TransferError(const HttpRequest& request, CURLcode code, const char* text) {
  std::string message =
      request.method + " \"" + request.url + "\": " + (text[0] != '\0' ? text : Curl().easy_strerror(code));
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return base::Error::Timeout(std::move(message));
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return base::Error::Unavailable(std::move(message));
    default: return base::Error(std::move(message));
  }
}

}  // namespace

bool IsPublicAddress(const struct sockaddr* address) {
  if (address->sa_family == AF_INET) {
    return PublicV4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
  }
  if (address->sa_family != AF_INET6) return false;
  const unsigned char* b = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr;
  auto zero = [b](int from, int to) {
    return std::all_of(b + from, b + to, [](unsigned char c) { return c == 0; });
  };
  // Reads the last four bytes as an IPv4 address in host byte order, the form PublicV4 expects.
  auto v4 = [b] { return (std::uint32_t{b[12]} << 24) | (b[13] << 16) | (b[14] << 8) | b[15]; };
  if (zero(0, 10) && b[10] == 0xff && b[11] == 0xff) return PublicV4(v4());  // ::ffff:a.b.c.d
  if (zero(0, 12)) return false;  // ::, ::1 and the old IPv4-compatible form
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zero(4, 12))
    return PublicV4(v4());                                                         // NAT64
  // The mask drops the lowest bit, so fc and fd both match.
  if ((b[0] & 0xfe) == 0xfc) return false;                                         // unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;                         // link-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;                         // site-local (deprecated)
  if (b[0] == 0xff) return false;                                                  // multicast
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // documentation
  if (b[0] == 0x20 && b[1] == 0x02) return false;  // 6to4: it carries an IPv4 address of any kind
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) return false;  // Teredo
  return true;
}

// The view points into headers and is valid while they are unchanged. A header with an empty value
// looks the same as an absent one.
std::string_view HttpResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoringCase(n, name)) return v;
  }
  return {};
}

base::Result<HttpRequest> NewRequest(std::string method, std::string url) {
  if (auto ok = LoadCurl(); !ok) return base::Fail(ok.error());
  // This has to come before url is moved into the request below.
  if (auto ok = CheckURL(url); !ok) return base::Fail(ok.error());
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  return request;
}

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)) {}

// An empty token gives a client that behaves like a plain one and leaves the request's
// Authorization alone.
HttpClient HttpClient::WithBearerToken(std::string token, ClientOptions options) {
  HttpClient client(std::move(options));
  client.bearer_token_ = std::move(token);
  return client;
}

base::Result<HttpResponse> HttpClient::Get(std::string url) const {
  auto request = NewRequest("GET", std::move(url));
  if (!request) return base::Fail(request.error());
  return Do(*request);
}

base::Result<HttpResponse> HttpClient::Do(const HttpRequest& request) const {
  if (auto ok = LoadCurl(); !ok) return base::Fail(ok.error());
  // Checked again although NewRequest did so, because HttpRequest is a plain struct whose url can
  // be set or changed by hand.
  if (auto ok = CheckURL(request.url); !ok) return base::Fail(ok.error());

  HeaderList fields;
  for (const auto& field : request.headers) {
    // Dropped in any letter case, so that the client's own field, added after the loop, is the
    // sole Authorization sent.
    if (!bearer_token_.empty() && EqualsIgnoringCase(field.first, "Authorization")) continue;
    fields.push_back(field);
  }
  if (!bearer_token_.empty()) fields.emplace_back("Authorization", "Bearer " + bearer_token_);
  std::unique_ptr<curl_slist, CurlDeleter> list;
  // slist_append returns the head of the list, usually the pointer already held. It is released
  // before reset, which would otherwise free the list and keep a dangling pointer. On failure the
  // old list remains owned and is freed as usual.
  auto append = [&list](const std::string& line) {
    curl_slist* next = Curl().slist_append(list.get(), line.c_str());
    if (!next) return false;
    list.release();
    list.reset(next);
    return true;
  };
  for (const auto& [name, value] : fields) {
    // The bearer token is among the fields by now, so a token with a line break is refused here
    // too.
    if (!IsSafeField(name, value)) {
      return base::Fail(base::Error::Invalid("invalid header field \"" + name + "\""));
    }
    // "Name;" is libcurl's way to send a field with an empty value ("Name:" removes it).
    if (!append(value.empty() ? name + ";" : name + ": " + value)) return base::Fail("http: out of memory");
  }

  std::unique_ptr<CURL, CurlDeleter> curl(Curl().easy_init());
  if (!curl) return base::Fail("http: cannot start a transfer");
  CURL* h = curl.get();
  Transfer transfer;
  transfer.max_body = options_.max_body_bytes;
  char text[CURL_ERROR_SIZE] = {0};

  Curl().easy_setopt(h, CURLOPT_URL, request.url.c_str());
  Curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its time-outs, which would disturb a program with several
  // threads.
  Curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(h, CURLOPT_ERRORBUFFER, text);
  Curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  Curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  Curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.connect_timeout_seconds > 0)
    Curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options_.connect_timeout_seconds);
  if (options_.timeout_seconds > 0) Curl().easy_setopt(h, CURLOPT_TIMEOUT, options_.timeout_seconds);
  if (!options_.user_agent.empty()) Curl().easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  if (options_.public_addresses_only) {
    Curl().easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenPublicSocket);
    Curl().easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);
    // Turns off proxies, those from the environment included. Through a proxy the socket callback
    // would see the proxy's address and not the target's.
    Curl().easy_setopt(h, CURLOPT_NOPROXY, "*");
  }

  if (request.method == "GET" && request.body.empty()) {
    Curl().easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    Curl().easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // CURLOPT_POST is used for any method with a body, and the method's name is put back by
    // CUSTOMREQUEST: a PUT with a body takes both steps, a DELETE without one just the second.
    if (request.method == "POST" || !request.body.empty()) {
      Curl().easy_setopt(h, CURLOPT_POST, 1L);
      // The explicit size lets the body contain NUL bytes. POSTFIELDS does not copy, so
      // request.body has to stay unchanged until easy_perform returns.
      Curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      Curl().easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      if (!append("Expect:")) return base::Fail("http: out of memory");  // no 100-continue round trip
    }
    if (request.method != "POST") Curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // Set after the last append, because the first append to an empty list changes its head.
  Curl().easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  Curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  Curl().easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  Curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  Curl().easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

  CURLcode code = Curl().easy_perform(h);
  long status = 0;
  Curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  if (code == CURLE_OK) return std::move(transfer.response);
  // A status of 0 means no answer came. The recorded refusal goes first, since libcurl itself
  // would report a mere failure to connect.
  if (status == 0 && !transfer.refused_address.empty()) {
    return base::Fail(base::Error::Invalid(request.method + " \"" + request.url + "\": address " +
                                           transfer.refused_address + " is not public"));
  }
  if (status == 0) return base::Fail(TransferError(request, code, text));

  // The head came, the body did not (whole).
  if (transfer.too_large) {
    transfer.response.body_read =
        base::Fail("response body exceeds " + std::to_string(options_.max_body_bytes) + " bytes");
  } else {
    // A time-out in the middle of the body ends up here, so body_read carries the kTimeout error
    // while the call itself succeeds.
    transfer.response.body_read = base::Fail(TransferError(request, code, text));
  }
  return std::move(transfer.response);
}

}  // namespace oauth2
