/*
 * Serves one file per request: the handler cuts the route prefix off the raw path, resolves the
 * rest to a real file below the root, and stats it for size and time. Date conditions are settled
 * first, since they can end the request without a content type or a read; then come the type, the
 * range and last the body, which is read into memory in one piece. Every way out, a 404 included,
 * marks the context as written.
 */
#include "http/static_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <fstream>

#include "http/query.h"

namespace http {
namespace fs = std::filesystem;
namespace {

// Day and month names come from the LC_TIME locale and HTTP wants the English ones, so the process
// must keep the "C" locale for times.
std::string HttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// IMF-fixdate, RFC 850 and asctime forms (RFC 9110 section 5.6.7).
std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  std::string s(text);
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Cleared for each format, since a failed attempt may already have filled some fields.
    std::tm tm{};
    const char* end = strptime(s.c_str(), format, &tm);
    // The whole text must be used up. timegm reads the fields as UTC, whatever the local time
    // zone.
    if (end && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

bool ParseNumber(std::string_view s, long long& out) {
  // Eighteen digits always fit a long long, so longer text is not tried.
  if (s.empty() || s.size() > 18) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

enum class RangeKind { kNone, kSatisfiable, kUnsatisfiable };

// One "bytes=first-last" range of a file of `size` bytes. Several ranges and
// malformed headers count as no range (the whole file is sent).
RangeKind ParseRange(std::string_view header, long long size, long long& first, long long& last) {
  header = Trim(header);
  if (!header.starts_with("bytes=")) return RangeKind::kNone;
  std::string_view spec = Trim(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return RangeKind::kNone;
  std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeKind::kNone;
  std::string_view a = Trim(spec.substr(0, dash)), b = Trim(spec.substr(dash + 1));
  if (a.empty()) {  // the last n bytes
    long long n = 0;
    if (!ParseNumber(b, n)) return RangeKind::kNone;
    if (n == 0 || size == 0) return RangeKind::kUnsatisfiable;
    // For 1000 bytes, "bytes=-200" gives 800 to 999; "bytes=-5000" asks for more than there is and
    // starts at 0.
    first = std::max(0LL, size - n);
    last = size - 1;
    return RangeKind::kSatisfiable;
  }
  if (!ParseNumber(a, first)) return RangeKind::kNone;
  if (b.empty()) {
    last = size - 1;
  } else if (!ParseNumber(b, last) || last < first) {
    return RangeKind::kNone;
  }
  if (first >= size) return RangeKind::kUnsatisfiable;
  // A last byte past the end is cut back: "bytes=900-5000" of 1000 bytes gives 900 to 999.
  last = std::min(last, size - 1);
  return RangeKind::kSatisfiable;
}

std::string_view SniffContentType(std::string_view head) {
  auto starts = [&](std::string_view sig) { return head.starts_with(sig); };
  std::string lower;
  for (char c : head.substr(0, 32)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view l = Trim(lower);
  if (l.starts_with("<!doctype html") || l.starts_with("<html")) return "text/html; charset=utf-8";
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("%PDF-")) return "application/pdf";
  // The length is given because the leading NUL would otherwise end the literal at once.
  if (starts(std::string_view("\0asm", 4))) return "application/wasm";
  // Control bytes that plain text does not use mark binary data; tab, line ends, form feed and
  // escape are let through. An empty file thus counts as text.
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b)
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

bool ReadRange(const fs::path& file, long long first, long long length, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  in.seekg(first);
  out.resize(static_cast<std::size_t>(length));
  in.read(out.data(), length);
  // A file with fewer bytes than asked, such as one cut short since its size was taken, is a
  // failure.
  return in.gcount() == length;
}

void NotFound(Context& c) {
  c.response().status = 404;
  c.response().body.clear();
  c.MarkWritten();
}

// Skips as many segments of `raw_path` as `prefix` has ("/a/b" -> 2).
std::string_view RestAfterPrefix(std::string_view raw_path, std::string_view prefix) {
  // Counted in segments, not characters, because the raw path may spell the prefix with escapes
  // and so be longer. For "/a/b" and "/a/b/c.js" the position moves from 0 to 2 to 4, leaving
  // "/c.js".
  std::size_t segments = std::count(prefix.begin(), prefix.end(), '/');
  if (prefix.ends_with('/')) --segments;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < segments && pos != std::string_view::npos; ++i)
    pos = raw_path.find('/', pos + 1);
  // Too few segments leave an empty rest, which ResolveStaticPath refuses.
  return pos == std::string_view::npos ? std::string_view() : raw_path.substr(pos);
}

}  // namespace

std::string_view ContentTypeByExtension(std::string_view file_name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".zip", "application/zip"},
  };
  std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext;
  // The table's keys are lower case and include the dot, so "INDEX.HTML" finds ".html".
  for (char c : file_name.substr(dot)) ext += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return {};
}

// Checks the text first, segment by segment, and the file system second. Where a symlink leads is
// known only once the path is resolved, so neither check replaces the other.
std::optional<fs::path> ResolveStaticPath(const fs::path& root, std::string_view rest) {
  if (rest.empty() || rest[0] != '/') return std::nullopt;
  fs::path candidate = root;
  rest.remove_prefix(1);
  while (true) {
    std::size_t slash = rest.find('/');
    // Split before decoding, so that an encoded "/" stays inside its segment and is refused below
    // instead of adding a level.
    std::string_view raw = rest.substr(0, slash);
    auto seg = PercentDecode(raw, false);
    if (!seg || seg->empty() || *seg == "." || *seg == ".." ||
        seg->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
      return std::nullopt;
    }
    // A segment without "/" is relative; an absolute one would replace the whole path here.
    candidate /= *seg;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::error_code ec;
  // The root may itself be reached through a symlink, so both sides are resolved before they are
  // compared.
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path real = fs::canonical(candidate, ec);
  if (ec) return std::nullopt;
  // Inside the root: the root's components are a prefix of the file's.
  auto [root_end, file_it] = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
  // Compared by whole components, so "/srv/www-old" is not inside "/srv/www". A path equal to the
  // root is refused too.
  if (root_end != real_root.end() || file_it == real.end()) return std::nullopt;
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

Handler StaticHandler(std::string prefix, fs::path root) {
  return [prefix = std::move(prefix), root = std::move(root)](Context& c) {
    auto file = ResolveStaticPath(root, RestAfterPrefix(c.request().raw_path, prefix));
    struct stat st {};
    if (!file || ::stat(file->c_str(), &st) != 0) return NotFound(c);
    long long size = st.st_size;
    std::time_t mtime = st.st_mtime;
    Response& res = c.response();
    std::string last_modified = HttpDate(mtime);
    res.headers.Set("Last-Modified", last_modified);
    res.headers.Set("Accept-Ranges", "bytes");

    // mtime is in whole seconds, like the header, so a client that sends Last-Modified back
    // compares equal: no 412 here, and a 304 below.
    if (auto since = ParseHttpDate(c.GetHeader("If-Unmodified-Since")); since && mtime > *since) {
      res.status = 412;
      c.MarkWritten();
      return;
    }
    if (auto since = ParseHttpDate(c.GetHeader("If-Modified-Since")); since && mtime <= *since) {
      res.status = 304;
      c.MarkWritten();
      return;
    }

    std::string_view type = ContentTypeByExtension(file->filename().string());
    std::string head;
    if (type.empty()) {
      ReadRange(*file, 0, std::min(size, 512LL), head);
      type = SniffContentType(head);
    }
    res.headers.Set("Content-Type", type);

    long long first = 0, last = size - 1;
    RangeKind range = RangeKind::kNone;
    std::string_view if_range = c.GetHeader("If-Range");
    // If-Range must repeat Last-Modified exactly; otherwise the part the client holds may be of
    // other content, and the whole file is sent.
    if (c.request().headers.Has("Range") && (if_range.empty() || if_range == last_modified)) {
      range = ParseRange(c.GetHeader("Range"), size, first, last);
    }
    if (range == RangeKind::kUnsatisfiable) {
      res.status = 416;
      res.headers.Set("Content-Range", "bytes */" + std::to_string(size));
      res.headers.Remove("Content-Type");
      c.MarkWritten();
      return;
    }
    // Both ends count, so bytes 0 to 99 are 100 bytes.
    long long length = range == RangeKind::kSatisfiable ? last - first + 1 : size;
    res.status = range == RangeKind::kSatisfiable ? 206 : 200;
    if (range == RangeKind::kSatisfiable) {
      res.headers.Set("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                           std::to_string(size));
    }
    res.headers.Set("Content-Length", std::to_string(length));
    res.body.clear();
    // HEAD gets the headers of a GET, length included, but no body; an empty file needs no read.
    if (c.Method() != "HEAD" && length > 0 && !ReadRange(*file, first, length, res.body)) {
      res.headers.Remove("Content-Length");
      res.headers.Remove("Content-Range");
      res.headers.Remove("Content-Type");
      res.body.clear();
      return NotFound(c);
    }
    c.MarkWritten();
  };
}

}  // namespace http
