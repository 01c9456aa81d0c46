#include "graphql/json_writer.h"

#include <algorithm>

#include <array>
#include <charconv>
#include <cmath>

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

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* run = p;
    while (p < end && kEscapedSize[static_cast<unsigned char>(*p)] == 1) ++p;
    out.append(run, p);
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out += '"';
}

size_t JsonStringSize(std::string_view text) {
  size_t n = 2;
  for (unsigned char c : text) n += kEscapedSize[c];
  return n;
}

void AppendJson(std::string& out, const boost::json::value& value) {
  char buf[32];
  switch (value.kind()) {
    case boost::json::kind::null: out += "null"; return;
    case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; return;
    case boost::json::kind::int64: {
      auto r = std::to_chars(buf, buf + sizeof buf, value.get_int64());
      out.append(buf, r.ptr);
      return;
    }
    case boost::json::kind::uint64: {
      auto r = std::to_chars(buf, buf + sizeof buf, value.get_uint64());
      out.append(buf, r.ptr);
      return;
    }
    case boost::json::kind::double_: {
      double d = value.get_double();
      if (!std::isfinite(d)) {
        out += "null";  // JSON has no form for these; result coercion refuses them earlier
        return;
      }
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      out.append(buf, r.ptr);
      return;
    }
    case boost::json::kind::string: AppendJsonString(out, value.get_string()); return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value.get_array()) {
        if (!first) out += ',';
        first = false;
        AppendJson(out, item);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& member : value.get_object()) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, member.key());
        out += ':';
        AppendJson(out, member.value());
      }
      out += '}';
      return;
    }
  }
}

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
