/*
 * Splits a multipart/form-data body into its parts. BoundaryOf reads the boundary from the
 * Content-Type value and checks it; the caller hands it to Parse, which uses it unchecked, walks
 * the body from delimiter to delimiter and copies out the fields and content of each part. Both
 * read their headers through ParseHeaderValue. The first error ends the parse, and the parts read
 * until then are dropped.
 */
#include "multipart/multipart.h"

#include <algorithm>
#include <cctype>

namespace multipart {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for a negative char, which bytes above 127 are where
  // char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits `value` at ';' into the main value and name=value parameters
// (names lower-cased, quoted values unquoted).
struct HeaderValue {
  std::string main;
  std::vector<std::pair<std::string, std::string>> params;
  // Expects `name` in lower case, as the stored names are. The first of several equal names wins;
  // the pointer is valid while this HeaderValue lives unchanged.
  const std::string* Param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return &v;
    }
    return nullptr;
  }
};

// For example, form-data; name="a;b"; filename=X.txt gives main "form-data", name "a;b" and
// filename "X.txt": the quoted value is read character by character, so its ';' does not split it.
base::Result<HeaderValue> ParseHeaderValue(std::string_view value) {
  HeaderValue out;
  size_t i = value.find(';');
  out.main = Lower(Trim(value.substr(0, i)));
  // At the top of each round i stands on a ';' or is npos, which ends the loop.
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    if (i >= value.size()) break;
    size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) return base::Fail(base::Error::Invalid("malformed header parameter"));
    std::string name = Lower(Trim(value.substr(i, eq - i)));
    i = eq + 1;
    std::string param;
    if (i < value.size() && value[i] == '"') {
      ++i;
      bool closed = false;
      while (i < value.size()) {
        char c = value[i++];
        // A backslash makes the next character literal, so \" adds a quote instead of closing the
        // value.
        if (c == '\\' && i < value.size()) {
          param += value[i++];
          continue;
        }
        if (c == '"') {
          closed = true;
          break;
        }
        param += c;
      }
      if (!closed) return base::Fail(base::Error::Invalid("unterminated quoted header parameter"));
      i = value.find(';', i);
    } else {
      size_t end = value.find(';', i);
      param = std::string(
          Trim(value.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      i = end;
    }
    out.params.emplace_back(std::move(name), std::move(param));
  }
  return out;
}

// Accepts 1 to 70 characters; a space may stand inside but not at the end.
bool ValidBoundary(std::string_view b) {
  if (b.empty() || b.size() > 70 || b.back() == ' ') return false;
  constexpr std::string_view kAllowed = "'()+_,-./:=? ";
  return std::all_of(b.begin(), b.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kAllowed.find(c) != std::string_view::npos;
  });
}

}  // namespace

base::Result<std::string> BoundaryOf(std::string_view content_type) {
  auto value = ParseHeaderValue(content_type);
  if (!value) return base::Fail(value.error());
  // The type matches in any letter case because main is lower-cased; the boundary keeps its case,
  // since Parse compares it byte for byte.
  if (value->main != "multipart/form-data")
    return base::Fail(base::Error::Invalid("not multipart/form-data"));
  const std::string* boundary = value->Param("boundary");
  if (!boundary || !ValidBoundary(*boundary))
    return base::Fail(base::Error::Invalid("missing or invalid boundary"));
  return *boundary;
}

base::Result<std::vector<Part>> Parse(std::string_view body, std::string_view boundary,
                                      std::size_t max_parts) {
  const std::string delimiter = "--" + std::string(boundary);
  // The line break before a delimiter belongs to the delimiter, so it is searched for together
  // with it and stays out of the part's content.
  const std::string next = "\r\n" + delimiter;
  std::vector<Part> parts;

  // Anything before the first delimiter line is a preamble and ignored.
  size_t pos;
  if (body.substr(0, delimiter.size()) == delimiter) {
    pos = delimiter.size();
  } else {
    size_t first = body.find(next);
    if (first == std::string_view::npos)
      return base::Fail(base::Error::Invalid("multipart body has no boundary"));
    pos = first + next.size();
  }
  while (true) {
    // pos is just past a delimiter here and at most body.size(), so substr cannot throw. Text
    // after the closing "--" is ignored.
    if (body.substr(pos, 2) == "--") return parts;  // the closing delimiter
    // Tested after the closing delimiter, so exactly max_parts parts still pass; only the opening
    // of one more fails.
    if (parts.size() == max_parts)
      return base::Fail(base::Error("too many parts", base::ErrorCode::kTooLarge));
    // Transport padding, then the line break that ends the delimiter line.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n")
      return base::Fail(base::Error::Invalid("malformed multipart delimiter"));
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    size_t content_start;
    std::string_view head;
    // Has to come before head_end is used: with no header fields, head_end could point at a blank
    // line inside the content.
    if (body.substr(pos, 2) == "\r\n") {  // a part without header fields
      head = {};
      content_start = pos + 2;
    } else if (head_end == std::string_view::npos) {
      return base::Fail(base::Error::Invalid("multipart part without a header end"));
    } else {
      head = body.substr(pos, head_end - pos);
      content_start = head_end + 4;
    }
    size_t content_end = body.find(next, content_start);
    if (content_end == std::string_view::npos)
      return base::Fail(base::Error::Invalid("multipart body is not closed"));

    Part part;
    bool has_disposition = false;
    size_t line_start = 0;
    while (line_start < head.size()) {
      size_t line_end = head.find("\r\n", line_start);
      if (line_end == std::string_view::npos) line_end = head.size();
      std::string_view line = head.substr(line_start, line_end - line_start);
      // The last line has no CRLF of its own, so this steps past the end of head and stops the
      // loop.
      line_start = line_end + 2;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos)
        return base::Fail(base::Error::Invalid("malformed multipart header"));
      std::string name = Lower(Trim(line.substr(0, colon)));
      std::string_view value = Trim(line.substr(colon + 1));
      if (name == "content-disposition") {
        auto parsed = ParseHeaderValue(value);
        if (!parsed || parsed->main != "form-data")
          return base::Fail(base::Error::Invalid("part is not form-data"));
        if (const std::string* n = parsed->Param("name")) {
          part.name = *n;
          has_disposition = true;
        }
        if (const std::string* f = parsed->Param("filename")) {
          part.filename = *f;
          // Lets the caller tell filename="" from no filename at all.
          part.has_filename = true;
        }
      } else if (name == "content-type") {
        part.content_type = std::string(value);
      }
    }
    // Only a missing name is refused; name="" passes.
    if (!has_disposition) return base::Fail(base::Error::Invalid("part without a form-data name"));
    part.body = std::string(body.substr(content_start, content_end - content_start));
    parts.push_back(std::move(part));
    // Leaves pos right behind the delimiter, where the next round expects it.
    pos = content_end + next.size();
  }
}

}  // namespace multipart
