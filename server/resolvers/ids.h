// Ids as clients send them: decimal text of a positive number.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace keyvane::resolvers {

// The id `text` names; nullopt unless it is decimal digits of a number above 0.
inline std::optional<std::uint64_t> IdOf(std::string_view text) {
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || id == 0) return std::nullopt;
  return id;
}

}  // namespace keyvane::resolvers
