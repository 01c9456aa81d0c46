// The per-request context of the HTTP server: the request as received, the
// response being built, the route's path parameters, the decoded query, and
// the chain of handlers that serves the request.
//
// Handlers run on the blocking pool, where they may wait on a database,
// bcrypt, Redis or SMTP, unless their route's placer puts a request on the
// I/O thread (see engine.h); there nothing may block for long. The response is buffered: nothing goes
// to the client before the whole chain has returned, so a handler may still
// change status, headers or body until then.
//
// Thread safety: a Context belongs to one request and is used by one thread at
// a time. Code that fans the work of one request out to several threads must
// serialise its access through mutex().
//
// The chain: handlers run in order. A handler that calls Next() runs the rest
// of the chain at that point and continues afterwards (middleware); a handler
// that returns without calling Next() lets the chain go on with the next
// handler anyway, unless it called one of the Abort functions, which stop the
// handlers that have not started yet.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "base/error.h"
#include "http/query.h"

namespace boost::json {
class value;
}  // namespace boost::json

namespace http {

class Context;
class TemplateSet;

// One step of a request's chain.
using Handler = std::function<void(Context&)>;
using HandlersChain = std::vector<Handler>;

// Header fields in arrival order; names compare without regard to letter case.
// Names and values are kept back to back in one buffer, so a message's fields
// cost a couple of allocations, not one per long name or value. A view given
// out (Get, GetAll, field) stays valid until the fields next change.
class Headers {
 public:
  struct Field {
    std::string_view name, value;
  };

  // The first value of `name`, or empty when absent.
  std::string_view Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> GetAll(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string_view value);
  // Adds one more value (for fields that repeat, such as Set-Cookie).
  void Add(std::string_view name, std::string_view value);
  // Add for a field as the request parser read it: the parser refuses a
  // name or value with CR, LF or NUL, so it is not looked through again.
  void AddParsed(std::string_view name, std::string_view value);
  void Remove(std::string_view name);
  // Removes every field, keeping the buffers for the fields of a next message.
  void Clear() {
    text_.clear();
    spans_.clear();
  }
  // The bytes the buffers hold.
  std::size_t Capacity() const { return text_.capacity() + spans_.capacity() * sizeof(Span); }

  // The fields in order: field(0) .. field(size() - 1).
  std::size_t size() const { return spans_.size(); }
  Field field(std::size_t i) const {
    const Span& s = spans_[i];
    return {std::string_view(text_).substr(s.name_at, s.name_size),
            std::string_view(text_).substr(s.value_at, s.value_size)};
  }

 private:
  struct Span {
    std::size_t name_at, name_size, value_at, value_size;
  };
  void Append(std::string_view name, std::string_view value);
  std::string text_;  // every name and value, back to back (a removed field's bytes stay)
  std::vector<Span> spans_;
};

struct Request {
  std::string method;     // as sent, e.g. "GET"
  std::string target;     // the raw request target, e.g. "/a%20b?x=1"
  std::string path;       // percent-decoded path of the target, e.g. "/a b"
  std::string raw_path;   // path of the target as sent, e.g. "/a%20b"
  std::string raw_query;  // after "?", as sent; empty when none
  Headers headers;
  std::string body;
  std::string remote_address;  // the peer's IP address (no port)
  int version = 11;            // 10 for HTTP/1.0, 11 for HTTP/1.1
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

enum class SameSite { kDefault, kLax, kStrict, kNone };

// A cookie to send with Set-Cookie. Optional attributes are written only when
// set. The value is written with URL query escaping, so any text comes back
// unchanged through Context::GetCookie().
struct Cookie {
  std::string name;
  std::string value;
  std::string path;                  // "Path" when non-empty
  std::string domain;                // "Domain" when non-empty and a valid cookie domain
  std::optional<long long> max_age;  // "Max-Age"; zero or negative writes Max-Age=0 (delete now)
  bool http_only = false;
  bool secure = false;
  SameSite same_site = SameSite::kDefault;
};

// Values for an HTML template. `values` fill the template's variables
// ({{name}}); each entry of `sections` shows the section {{#name}}...{{/name}}
// once per dictionary in its list, with that dictionary's values.
struct TemplateData {
  TemplateData() = default;
  TemplateData(std::initializer_list<std::pair<const std::string, std::string>> init) : values(init) {}

  std::map<std::string, std::string> values;
  std::map<std::string, std::vector<TemplateData>> sections;
};

class Context {
 public:
  Context(Request request, const TemplateSet* templates);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // --- the request ------------------------------------------------------

  Request& request() { return request_; }
  const Request& request() const { return request_; }
  const std::string& Method() const { return request_.method; }
  const std::string& Path() const { return request_.path; }
  // The first value of a request header (case-insensitive name), empty when absent.
  std::string_view GetHeader(std::string_view name) const { return request_.headers.Get(name); }
  const std::string& Body() const { return request_.body; }

  // The client's address: the first entry of X-Forwarded-For, else X-Real-IP,
  // else the peer address of the connection. The headers are taken as sent.
  std::string ClientIP() const;

  // A path parameter of the route (":name", or "*name" of a catch-all, whose
  // value starts with "/"), percent-decoded; empty when the route has none.
  std::string_view Param(std::string_view name) const;
  void SetParams(std::vector<std::pair<std::string, std::string>> params) { params_ = std::move(params); }

  // The pattern of the matched route, such as "/oauth_login/:oauth_provider";
  // empty when no route matched (a 404, a trailing-slash redirect).
  std::string_view Route() const { return route_; }
  void SetRoute(std::string_view pattern) { route_ = pattern; }

  // Query parameters, parsed as application/x-www-form-urlencoded ("+" is a blank).
  // Query() gives the first value, empty when absent; GetQuery() tells absent from empty.
  std::string Query(std::string_view name) const;
  std::optional<std::string> GetQuery(std::string_view name) const;
  std::vector<std::string> QueryArray(std::string_view name) const;
  const QueryValues& QueryAll() const;

  // The value of the request cookie `name` (URL query unescaped), or nullopt
  // when the request carries no such cookie.
  std::optional<std::string> GetCookie(std::string_view name) const;

  // --- the chain --------------------------------------------------------

  // Runs the rest of the chain now; returns when it has finished.
  void Next();
  // Stops the chain: handlers that have not started do not run. The ones
  // that called Next() still finish their own code.
  void Abort();
  void AbortWithStatus(int status);
  void AbortWithStatusJSON(int status, const boost::json::value& body);
  bool IsAborted() const;
  // Installs the chain (the engine does this before running it).
  void SetHandlers(const HandlersChain* handlers);

  // --- the response -----------------------------------------------------

  Response& response() { return response_; }
  const Response& response() const { return response_; }
  // Sets the status code without writing a body.
  void Status(int status) { response_.status = status; }
  // Sets a response header, replacing earlier values; an empty value removes it.
  void SetHeader(std::string_view name, std::string_view value);
  // Adds Set-Cookie. A domain that is not a valid cookie domain (an IP
  // address literal with ':', characters outside letters, digits, '-', '.')
  // is left out, and that is logged.
  void SetCookie(const Cookie& cookie);

  // Answers with a body; each sets status, Content-Type and body, replacing
  // what an earlier call wrote, and marks the response as written.
  void JSON(int status, const boost::json::value& body);  // application/json; charset=utf-8
  void String(int status, std::string_view text);         // text/plain; charset=utf-8
  void Data(int status, std::string_view content_type, std::string body);
  // Data() for a body written in place: sets status and Content-Type, empties
  // the body, reserves `reserve` bytes in it and gives it to append the answer to.
  std::string& WriteBody(int status, std::string_view content_type, std::size_t reserve);
  // Status (3xx) with a Location header and an empty body.
  void Redirect(int status, std::string_view location);
  // Renders the named template (text/html; charset=utf-8). The template's
  // contextual auto-escaping escapes every inserted value. On failure (no such
  // template, a template that no longer parses in debug mode) nothing is
  // written; the error is logged, recorded with AddError and returned, the
  // answer becomes 500 with an empty body and the chain is aborted.
  base::Status HTML(int status, std::string_view template_name, const TemplateData& data);

  // True once a body was written (JSON, String, Data, Redirect, HTML, an
  // AbortWithStatus*) or MarkWritten() was called.
  bool Written() const { return written_; }
  void MarkWritten() { written_ = true; }

  // --- per-request state ------------------------------------------------

  // Error texts recorded for the request log (written after the request line).
  void AddError(std::string text) { errors_.push_back(std::move(text)); }
  const std::vector<std::string>& Errors() const { return errors_; }

  // Request-scoped values by key.
  void Set(std::string key, std::any value);
  // The value stored under `key`, or nullptr.
  const std::any* Get(std::string_view key) const;
  // The value under `key` when it holds a T, else nullptr.
  template <class T>
  const T* GetAs(std::string_view key) const {
    const std::any* v = Get(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // For work on one request spread over several threads (see the top).
  std::mutex& mutex() { return mutex_; }

 private:
  Request request_;
  Response response_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::string_view route_;                    // points into the route table, which outlives every request
  mutable std::optional<QueryValues> query_;  // parsed on first use
  const HandlersChain* handlers_ = nullptr;
  std::size_t next_ = 0;  // the next handler to run
  bool aborted_ = false;
  bool written_ = false;
  std::vector<std::string> errors_;
  // A request keeps a handful of values: a short list, searched in order,
  // kept inside the context up to four (no allocation), where a tree costs one
  // per value.
  boost::container::small_vector<std::pair<std::string, std::any>, 4> values_;
  const TemplateSet* templates_;
  std::mutex mutex_;
};

}  // namespace http
