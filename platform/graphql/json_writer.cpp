#include "graphql/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace graphql {

namespace {

// How many bytes each byte takes inside a JSON string: 1 as it is, 2 for the
// short escapes (\" \\ \b \f \n \r \t), 6 for the other control characters
// (\u00XX). Every writer and measurer of JSON strings reads this one table.
constexpr auto kEscapedSize = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = c < 0x20 ? 6 : 1;
  for (unsigned char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) table[c] = 2;
  return table;
}();

// The first byte from `p` on that a JSON string must escape, or `end`. Eight
// bytes are looked at in one step: a word is clean when no byte of it is
// below 0x20, '"' or '\\' (bit tricks that flag a zero or a small byte).
const char* PlainRunEnd(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  while (end - p >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    const uint64_t quote = v ^ (kOnes * '"');
    const uint64_t backslash = v ^ (kOnes * '\\');
    const uint64_t flagged =
        ((v - kOnes * 0x20) & ~v) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
    if (flagged & kHigh) break;
    p += 8;
  }
  while (p < end && kEscapedSize[static_cast<unsigned char>(*p)] == 1) ++p;
  return p;
}

// Writes straight into room made at the end of `out`: the room a piece can
// take at most is made once for the piece (a string: six bytes a byte), so
// its bytes go in without a check each. `out` holds exactly the text written
// once the writer is gone.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out), at_(out.size()) {}
  ~Writer() { out_.resize(at_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void Put(char c) {
    Room(1);
    out_[at_++] = c;
  }
  void Put(std::string_view text) {
    Room(text.size());
    std::memcpy(out_.data() + at_, text.data(), text.size());
    at_ += text.size();
  }
  template <class Number>
  void PutNumber(Number n) {
    Room(32);
    char* begin = out_.data() + at_;
    at_ += static_cast<std::size_t>(std::to_chars(begin, begin + 32, n).ptr - begin);
  }

  void PutString(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    Room(6 * text.size() + 2);
    char* o = out_.data() + at_;
    *o++ = '"';
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
      const char* run = p;
      p = PlainRunEnd(p, end);
      std::memcpy(o, run, static_cast<std::size_t>(p - run));
      o += p - run;
      if (p == end) break;
      unsigned char c = static_cast<unsigned char>(*p++);
      *o++ = '\\';
      switch (c) {
        case '"': *o++ = '"'; break;
        case '\\': *o++ = '\\'; break;
        case '\b': *o++ = 'b'; break;
        case '\f': *o++ = 'f'; break;
        case '\n': *o++ = 'n'; break;
        case '\r': *o++ = 'r'; break;
        case '\t': *o++ = 't'; break;
        default:
          *o++ = 'u';
          *o++ = '0';
          *o++ = '0';
          *o++ = kHex[c >> 4];
          *o++ = kHex[c & 0xF];
      }
    }
    *o++ = '"';
    at_ = static_cast<std::size_t>(o - out_.data());
  }

  void PutValue(const boost::json::value& value) {
    switch (value.kind()) {
      case boost::json::kind::null: Put("null"); return;
      case boost::json::kind::bool_: Put(value.get_bool() ? "true" : "false"); return;
      case boost::json::kind::int64: PutNumber(value.get_int64()); return;
      case boost::json::kind::uint64: PutNumber(value.get_uint64()); return;
      case boost::json::kind::double_: {
        double d = value.get_double();
        if (!std::isfinite(d)) {
          Put("null");  // JSON has no form for these; result coercion refuses them earlier
          return;
        }
        PutNumber(d);
        return;
      }
      case boost::json::kind::string: PutString(value.get_string()); return;
      case boost::json::kind::array: {
        Put('[');
        bool first = true;
        for (const auto& item : value.get_array()) {
          if (!first) Put(',');
          first = false;
          PutValue(item);
        }
        Put(']');
        return;
      }
      case boost::json::kind::object: {
        Put('{');
        bool first = true;
        for (const auto& member : value.get_object()) {
          if (!first) Put(',');
          first = false;
          PutString(member.key());
          Put(':');
          PutValue(member.value());
        }
        Put('}');
        return;
      }
    }
  }

 private:
  // Makes room for `n` more bytes after at_, a few hundred at least (the
  // string's own growth doubles its capacity when it must).
  void Room(std::size_t n) {
    if (out_.size() - at_ >= n) return;
    out_.resize(at_ + std::max<std::size_t>(n, 256));
  }

  std::string& out_;
  std::size_t at_;  // the end of what is written
};

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) { Writer(out).PutString(text); }

size_t JsonStringSize(std::string_view text) {
  size_t n = 2;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* run = p;
    p = PlainRunEnd(p, end);
    n += static_cast<size_t>(p - run);
    if (p < end) n += kEscapedSize[static_cast<unsigned char>(*p++)];
  }
  return n;
}

void AppendJson(std::string& out, const boost::json::value& value) { Writer(out).PutValue(value); }

std::string JsonText(const boost::json::value& value) {
  std::string out;
  AppendJson(out, value);
  return out;
}

namespace {

void AppendInspect(std::string& out, const boost::json::value& value, int depth) {
  if (const auto* object = value.if_object()) {
    if (object->empty()) {
      out += "{}";
    } else if (depth > 2) {
      out += "[Object]";
    } else {
      out += "{ ";
      bool first = true;
      for (const auto& member : *object) {
        if (!first) out += ", ";
        first = false;
        out.append(member.key());
        out += ": ";
        AppendInspect(out, member.value(), depth + 1);
      }
      out += " }";
    }
  } else if (const auto* array = value.if_array()) {
    if (array->empty()) {
      out += "[]";
    } else if (depth > 2) {
      out += "[Array]";
    } else {
      out += "[";
      size_t shown = std::min<size_t>(array->size(), 10);
      for (size_t i = 0; i < shown; ++i) {
        if (i) out += ", ";
        AppendInspect(out, (*array)[i], depth + 1);
      }
      size_t rest = array->size() - shown;
      if (rest == 1) out += ", ... 1 more item";
      if (rest > 1) out += ", ... " + std::to_string(rest) + " more items";
      out += "]";
    }
  } else {
    AppendJson(out, value);
  }
}

}  // namespace

std::string InspectText(const boost::json::value& value) {
  std::string out;
  AppendInspect(out, value, 1);
  return out;
}

}  // namespace graphql
