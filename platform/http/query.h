// application/x-www-form-urlencoded query strings.
// Pure functions; safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/codec.h"

namespace http {

// Name/value pairs in the order of the query string.
class QueryValues {
 public:
  QueryValues() = default;
  explicit QueryValues(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {}

  // The first value of `name`, or nullopt when the name is absent.
  std::optional<std::string> Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> GetAll(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }

  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Parses a query string or form body ("a=1&b=x+y&c"): pairs are separated by
// "&", name and value by the first "=", "+" stands for a blank and %XX for a
// byte. Empty pairs are skipped; a pair without "=" has an empty value; a "%"
// not followed by two hex digits is kept as it is.
QueryValues ParseQuery(std::string_view query);

// The percent codec of base/codec.h as this library's callers use it: paths
// (PercentDecode without `plus_as_space`), query values and cookies ("+" for a
// blank). The decoders refuse a malformed escape.
inline std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_space) {
  return base::PercentDecode(text, plus_as_space ? base::PlusIs::kSpace : base::PlusIs::kPlus);
}
inline std::string QueryEscape(std::string_view text) {
  return base::PercentEncode(text, base::PlusIs::kSpace);
}
inline std::optional<std::string> QueryUnescape(std::string_view text) {
  return base::PercentDecode(text, base::PlusIs::kSpace);
}

// Rewrites a raw query string for a log line: the value of every pair whose
// decoded name is in `names` becomes `replacement`; all other bytes stay.
std::string RedactQuery(std::string_view raw_query, const std::vector<std::string>& names,
                        std::string_view replacement);

}  // namespace http
