/*
 * Parses query strings into decoded pairs and masks chosen values in a raw query. ParseQuery
 * decodes names and values into strings of their own, which QueryValues then searches in order.
 * RedactQuery decodes a name only to compare it and copies the raw text, so the escapes survive.
 */
#include "http/query.h"

#include <algorithm>

#include "base/codec.h"

namespace http {

std::optional<std::string> QueryValues::Get(std::string_view name) const {
  for (const auto& [k, v] : pairs_) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::vector<std::string> QueryValues::GetAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (k == name) out.push_back(v);
  }
  return out;
}

QueryValues ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [name, value] : base::SplitQuery(query)) {
    pairs.emplace_back(base::PercentDecodeLenient(name, base::PlusIs::kSpace),
                       base::PercentDecodeLenient(value, base::PlusIs::kSpace));
  }
  return QueryValues(std::move(pairs));
}

std::string RedactQuery(std::string_view raw_query, const std::vector<std::string>& names,
                        std::string_view replacement) {
  if (names.empty()) return std::string(raw_query);
  std::string out;
  out.reserve(raw_query.size());
  bool first = true;
  while (true) {
    std::size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    std::size_t eq = pair.find('=');
    std::string name = base::PercentDecodeLenient(pair.substr(0, eq), base::PlusIs::kSpace);
    // A pair without "=" has no value to hide and is copied even when its name is listed.
    if (eq != std::string_view::npos && std::find(names.begin(), names.end(), name) != names.end()) {
      out.append(pair.substr(0, eq + 1));
      out.append(replacement);
    } else {
      out.append(pair);
    }
    // Checked after the pair is handled, so a trailing "&" still yields a last empty pair: "a=1&"
    // comes out unchanged.
    if (amp == std::string_view::npos) break;
    raw_query = raw_query.substr(amp + 1);
  }
  return out;
}

}  // namespace http
