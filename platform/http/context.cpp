/*
 * Stores header fields and carries one request through its handlers to a buffered response.
 * Headers keeps offsets into a single text buffer, so a lookup is a linear scan over spans that
 * compares names with letter case folded. The engine installs a chain with SetHandlers and starts
 * it with Next(), which steps through the handlers by an index that nested calls share; the Abort
 * functions stop that stepping. JSON, String and a successful HTML all end in Data. The answering
 * functions also set written_, which the engine checks before it fills in a 404 or 500 of its own.
 */
#include "http/context.h"

#include <arpa/inet.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <charconv>
#include <cstring>

#include "base/codec.h"
#include "base/log.h"
#include "http/templates.h"

namespace http {
namespace {

// Field names are ASCII: letter case is folded without the locale.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// The size check comes first, so the loop can index both views by the same i. "content-type"
// equals "Content-Type" byte by byte after folding.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a == b) return true;  // a name is nearly always written as the code writes it
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Strips blanks and tabs only, and returns a view into the caller's text, so nothing is copied;
// text of blanks alone gives an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsIP(std::string_view text) {
  // inet_pton reads up to a NUL, which a string_view need not have, hence the copy.
  std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool IsIPv4(std::string_view text) {
  std::string s(text);
  unsigned char buf[4];
  return inet_pton(AF_INET, s.c_str(), buf) == 1;
}

// A host name usable as a cookie's Domain: labels of letters, digits, '-'
// and '_' (no '-' at either end), at most 63 bytes each, 255 in all, one
// letter at least; a leading '.' is allowed. IPv4 literals pass too.
bool IsCookieDomain(std::string_view d) {
  // Checked first because an IPv4 literal has no letter and would fail the last test below.
  if (IsIPv4(d)) return true;
  if (!d.empty() && d[0] == '.') d.remove_prefix(1);
  if (d.empty() || d.size() > 255) return false;
  bool letter = false;
  // Starting as if after a dot makes a '-' or a second '.' at the very front fail the same tests
  // as one at the start of a later label: "-a.com" and "a.-b" are both refused.
  char last = '.';
  std::size_t label = 0;
  for (char c : d) {
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      letter = true;
      ++label;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      ++label;
    } else if (c == '-') {
      if (last == '.') return false;
      ++label;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      // A label's length is checked where it ends; the last label has no dot after it, so the
      // return line checks it, along with a trailing '-' or '.'.
      if (label > 63) return false;
      label = 0;
    } else {
      return false;
    }
    last = c;
  }
  return letter && last != '-' && last != '.' && label <= 63;
}

// Bytes from 0x80 up fail whether char is signed (negative, so not above 0x20) or unsigned (not
// below 0x7f).
bool IsTokenChar(char c) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return c > 0x20 && c < 0x7f && kSeparators.find(c) == std::string_view::npos;
}

}  // namespace

// --- Headers ----------------------------------------------------------------

std::string_view Headers::Get(std::string_view name) const {
  // The first match wins. A field present with an empty value looks the same as an absent one
  // here; Has() tells them apart.
  for (std::size_t i = 0; i < spans_.size(); ++i) {
    Field f = field(i);
    if (EqualsIgnoreCase(f.name, name)) return f.value;
  }
  return {};
}

std::vector<std::string_view> Headers::GetAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < spans_.size(); ++i) {
    Field f = field(i);
    if (EqualsIgnoreCase(f.name, name)) out.push_back(f.value);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (std::size_t i = 0; i < spans_.size(); ++i) {
    if (EqualsIgnoreCase(field(i).name, name)) return true;
  }
  return false;
}

// Since the old fields are removed and the new one is appended, a replaced field moves to the end
// of the order.
void Headers::Set(std::string_view name, std::string_view value) {
  // `name` or `value` may be a view of this very buffer: copied first when so.
  std::string own_name, own_value;
  auto inside = [this](std::string_view v) {
    return !v.empty() && v.data() >= text_.data() && v.data() < text_.data() + text_.size();
  };
  if (inside(name)) name = own_name.assign(name);
  if (inside(value)) value = own_value.assign(value);
  Remove(name);
  Add(name, value);
}

// A CR or LF in a field would end it and start another one (header injection
// through a redirect address or a cookie value): each such byte, and NUL,
// becomes a blank, so a field always stays one line.
void Headers::Add(std::string_view name, std::string_view value) {
  Append(name, value);
  // A field almost never holds such a byte: looked for with memchr, replaced only when found.
  char* const begin = text_.data() + spans_.back().name_at;
  // The new field is the last one in text_, so the scan from its name_at to the end leaves earlier
  // fields alone.
  char* const end = text_.data() + text_.size();
  const std::size_t n = static_cast<std::size_t>(end - begin);
  if (!std::memchr(begin, '\r', n) && !std::memchr(begin, '\n', n) && !std::memchr(begin, '\0', n)) return;
  // One byte is replaced by one byte, so the sizes recorded in the span still hold.
  for (char* p = begin; p != end; ++p) {
    if (*p == '\r' || *p == '\n' || *p == '\0') *p = ' ';
  }
}

void Headers::AddParsed(std::string_view name, std::string_view value) { Append(name, value); }

void Headers::Append(std::string_view name, std::string_view value) {
  // Room for the fields of a usual message at once.
  if (spans_.capacity() == 0) spans_.reserve(8);
  if (text_.capacity() < text_.size() + name.size() + value.size()) {
    // `name` or `value` may be views of this buffer, which is about to move.
    std::string grown;
    // At least doubles, so repeated adds seldom reallocate: with capacity 256, 250 bytes used and
    // 20 to add, this reserves max(512, max(256, 270)) = 512.
    grown.reserve(std::max<std::size_t>(
        2 * text_.capacity(), std::max<std::size_t>(256, text_.size() + name.size() + value.size())));
    grown = text_;
    const std::size_t name_at = grown.size();
    grown += name;
    const std::size_t value_at = grown.size();
    grown += value;
    // The old buffer now lives in `grown` until the block ends, after the last read of `name` and
    // `value`. Spans hold offsets, not pointers, so the earlier ones stay right.
    text_.swap(grown);
    spans_.push_back({name_at, name.size(), value_at, value.size()});
  } else {
    // The text fits the capacity, so the buffer does not move and views into it stay readable
    // while they are appended.
    const std::size_t name_at = text_.size();
    text_ += name;
    const std::size_t value_at = text_.size();
    text_ += value;
    spans_.push_back({name_at, name.size(), value_at, value.size()});
  }
}

// Only spans go; text_ is untouched, so `name` may itself be a view of a field being removed.
void Headers::Remove(std::string_view name) {
  std::erase_if(spans_, [&](const Span& s) {
    return EqualsIgnoreCase(std::string_view(text_).substr(s.name_at, s.name_size), name);
  });
}

// --- Context ----------------------------------------------------------------

Context::Context(Request request, const TemplateSet* templates)
    : request_(std::move(request)), templates_(templates) {}

// Only the first entry of X-Forwarded-For is tried: if it is not an IP address, the search goes on
// to X-Real-IP, not to the next entry.
std::string Context::ClientIP() const {
  std::string_view forwarded = request_.headers.Get("X-Forwarded-For");
  if (!forwarded.empty()) {
    std::string_view first = Trim(forwarded.substr(0, forwarded.find(',')));
    if (IsIP(first)) return std::string(first);
  }
  std::string_view real = Trim(request_.headers.Get("X-Real-IP"));
  if (!real.empty() && IsIP(real)) return std::string(real);
  return request_.remote_address;
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

// The parsed result is kept, so a later change to raw_query is not seen. The first call writes
// query_ although the method is const, so threads sharing a request need mutex() here too.
const QueryValues& Context::QueryAll() const {
  if (!query_) query_ = ParseQuery(request_.raw_query);
  return *query_;
}

std::string Context::Query(std::string_view name) const { return QueryAll().Get(name).value_or(""); }

std::optional<std::string> Context::GetQuery(std::string_view name) const { return QueryAll().Get(name); }

std::vector<std::string> Context::QueryArray(std::string_view name) const { return QueryAll().GetAll(name); }

// Goes through the Cookie fields in order and returns the first pair whose name matches exactly.
// For b in `a=1; b="x%20y"`, the second part splits at its first '=', loses its quotes and is
// unescaped to "x y".
std::optional<std::string> Context::GetCookie(std::string_view name) const {
  const Headers& headers = request_.headers;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (!EqualsIgnoreCase(headers.field(i).name, "Cookie")) continue;
    std::string_view line = headers.field(i).value;
    while (!line.empty()) {
      std::size_t semi = line.find(';');
      std::string_view part = Trim(line.substr(0, semi));
      // Moves on before the checks below, so `continue` always makes progress and the loop ends.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos || Trim(part.substr(0, eq)) != name) continue;
      std::string_view value = Trim(part.substr(eq + 1));
      // The size test keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      auto unescaped = QueryUnescape(value);
      // A value that cannot be unescaped is returned as it was sent.
      return unescaped ? *unescaped : std::string(value);
    }
  }
  return std::nullopt;
}

void Context::Next() {
  if (!handlers_) return;
  while (!aborted_ && next_ < handlers_->size()) {
    // Advanced before the handler runs, so a Next() inside it starts at the following one. With
    // handlers A, B, C where A calls Next(), B and C run inside A, next_ reaches 3, and this loop
    // ends once A returns.
    std::size_t i = next_++;
    (*handlers_)[i](*this);
  }
}

void Context::Abort() { aborted_ = true; }

bool Context::IsAborted() const { return aborted_; }

void Context::AbortWithStatus(int status) {
  response_.status = status;
  // Counts as an answer although no body is set, so the engine does not add its own 404 text.
  written_ = true;
  Abort();
}

void Context::AbortWithStatusJSON(int status, const boost::json::value& body) {
  JSON(status, body);
  Abort();
}

// Rewinds the chain and clears an earlier abort, but leaves the response and written_ alone. The
// chain is not copied, so it must outlive its run.
void Context::SetHandlers(const HandlersChain* handlers) {
  handlers_ = handlers;
  next_ = 0;
  aborted_ = false;
}

void Context::SetHeader(std::string_view name, std::string_view value) {
  if (value.empty()) {
    response_.headers.Remove(name);
  } else {
    response_.headers.Set(name, value);
  }
}

void Context::SetCookie(const http::Cookie& cookie) {
  if (cookie.name.empty() || !std::all_of(cookie.name.begin(), cookie.name.end(), IsTokenChar)) {
    base::Log("http: invalid cookie name", "\"" + cookie.name + "\"", "dropped");
    return;
  }
  // The whole field built in one buffer, then moved into the headers.
  std::string line;
  // Percent-encoding can turn one byte into three. This is only an estimate; the string grows if
  // it falls short.
  line.reserve(cookie.name.size() + 3 * cookie.value.size() + cookie.path.size() + cookie.domain.size() + 80);
  line += cookie.name;
  line += '=';
  base::AppendPercentEncoded(line, cookie.value, base::PlusIs::kSpace);  // QueryEscape, in place
  if (!cookie.path.empty()) {
    line += "; Path=";
    line += cookie.path;
  }
  if (!cookie.domain.empty()) {
    if (IsCookieDomain(cookie.domain)) {
      line += "; Domain=";
      line += std::string_view(cookie.domain).substr(cookie.domain[0] == '.' ? 1 : 0);
    } else {
      base::Log("http: invalid cookie domain", "\"" + cookie.domain + "\";", "dropping domain attribute");
    }
  }
  if (cookie.max_age) {
    char number[24];
    // The buffer holds any 64-bit number (at most 19 digits here), so the conversion cannot run
    // out of room and `ec` is left unchecked.
    auto [end, ec] = std::to_chars(number, number + sizeof number, *cookie.max_age > 0 ? *cookie.max_age : 0);
    line += "; Max-Age=";
    line.append(number, end);
  }
  if (cookie.http_only) line += "; HttpOnly";
  if (cookie.secure) line += "; Secure";
  switch (cookie.same_site) {
    case SameSite::kDefault: break;
    case SameSite::kLax: line += "; SameSite=Lax"; break;
    case SameSite::kStrict: line += "; SameSite=Strict"; break;
    case SameSite::kNone: line += "; SameSite=None"; break;
  }
  // Add, not Set: Set would remove the cookies added before this one.
  response_.headers.Add("Set-Cookie", line);
}

void Context::JSON(int status, const boost::json::value& body) {
  Data(status, "application/json; charset=utf-8", boost::json::serialize(body));
}

void Context::String(int status, std::string_view text) {
  Data(status, "text/plain; charset=utf-8", std::string(text));
}

void Context::Data(int status, std::string_view content_type, std::string body) {
  response_.status = status;
  response_.headers.Set("Content-Type", content_type);
  response_.body = std::move(body);
  written_ = true;
}

// The reference points at the response's own body, so a later Data, Redirect or failed HTML
// discards what was appended through it.
std::string& Context::WriteBody(int status, std::string_view content_type, std::size_t reserve) {
  response_.status = status;
  response_.headers.Set("Content-Type", content_type);
  response_.body.clear();
  response_.body.reserve(reserve);
  written_ = true;
  return response_.body;
}

void Context::Redirect(int status, std::string_view location) {
  response_.status = status;
  response_.headers.Set("Location", location);
  response_.body.clear();
  written_ = true;
}

base::Status Context::HTML(int status, std::string_view template_name, const TemplateData& data) {
  // Rendered into a separate string, so the response is untouched until the outcome is known. A
  // null templates_ becomes an error value and takes the same path as a failed render.
  base::Result<std::string> page = templates_ ? templates_->Render(template_name, data)
                                              : base::Result<std::string>(base::Fail("no templates loaded"));
  if (!page) {
    base::Log("http: rendering template", template_name, "failed:", page.error().message());
    AddError(page.error().message());
    response_.status = 500;
    response_.body.clear();
    written_ = true;
    Abort();
    return base::Fail(page.error());
  }
  Data(status, "text/html; charset=utf-8", std::move(*page));
  return {};
}

// Replacing a value destroys the old one, so a pointer from GetAs for this key must not be used
// afterwards.
void Context::Set(std::string key, std::any value) {
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  // Appending may move the list to a larger buffer, which invalidates pointers that Get and GetAs
  // returned for other keys.
  values_.emplace_back(std::move(key), std::move(value));
}

const std::any* Context::Get(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  return nullptr;
}

}  // namespace http
