/*
 * Ranks candidate names by their closeness to an unknown one and words the result as a hint for an
 * error message. SuggestionList derives a threshold from the input's length, lets Distance score
 * each option against it, and sorts what remains by score and then by NaturalCompare; DidYouMean
 * formats such a list. The returned views point into the caller's option strings, which must
 * outlive them.
 */
#include "graphql/suggestions.h"

#include <algorithm>
#include <optional>

namespace graphql {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Optimal string alignment distance (edits, with adjacent transpositions),
// giving up once it exceeds `threshold`.
std::optional<size_t> Distance(std::string_view input, const std::string& input_lower,
                               std::string_view option, size_t threshold) {
  if (input == option) return 0;
  std::string option_lower = Lower(option);
  // Names that differ only in case cost 1 in total. Beyond this point case is free, since the
  // lowercase forms are compared.
  if (input_lower == option_lower) return 1;
  std::string_view a = option_lower, b = input_lower;
  if (a.size() < b.size()) std::swap(a, b);
  // The length difference is a lower bound for the distance. The swap above keeps this unsigned
  // subtraction from wrapping.
  if (a.size() - b.size() > threshold) return std::nullopt;
  // Three rows are enough because a transposition looks back two rows and nothing looks further.
  std::vector<size_t> rows[3];
  for (auto& row : rows) row.assign(b.size() + 1, 0);
  for (size_t j = 0; j <= b.size(); ++j) rows[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    auto& up = rows[(i - 1) % 3];
    auto& current = rows[i % 3];
    size_t smallest = current[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      size_t cell = std::min({up[j] + 1, current[j - 1] + 1, up[j - 1] + cost});
      // Swapped neighbours cost 1: for "ab" and "ba", the cell at i = 2, j = 2 becomes rows[0][0]
      // + 1 = 1 instead of 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        cell = std::min(cell, rows[(i - 2) % 3][j - 2] + 1);
      }
      smallest = std::min(smallest, cell);
      current[j] = cell;
    }
    // Later rows cannot fall below this row's minimum, so the option is already out.
    if (smallest > threshold) return std::nullopt;
  }
  size_t distance = rows[a.size() % 3][b.size()];
  if (distance > threshold) return std::nullopt;
  return distance;
}

}  // namespace

int NaturalCompare(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      // Leading zeros end a number early, as in the implementation matched.
      uint64_t x = 0, y = 0;
      // The first digit is taken even when it is 0, so the scan advances; "f01" then reads as 0
      // and sorts before "f1".
      do {
        x = x * 10 + static_cast<uint64_t>(a[i] - '0');
        ++i;
      } while (i < a.size() && IsDigit(a[i]) && x > 0);
      do {
        y = y * 10 + static_cast<uint64_t>(b[j] - '0');
        ++j;
      } while (j < b.size() && IsDigit(b[j]) && y > 0);
      if (x != y) return x < y ? -1 : 1;
    } else {
      if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
      ++i;
      ++j;
    }
  }
  // One name ran out, so the shorter goes first: "f" before "f2".
  return static_cast<int>(a.size()) - static_cast<int>(b.size());
}

std::vector<std::string_view> SuggestionList(std::string_view input,
                                             const std::vector<std::string_view>& options) {
  std::string input_lower = Lower(input);
  // A 5-letter input allows 5 * 4 / 10 + 1 = 3 edits; the added 1 leaves even the shortest input
  // some room.
  size_t threshold = input.size() * 4 / 10 + 1;
  std::vector<std::pair<size_t, std::string_view>> found;
  for (std::string_view option : options) {
    if (std::any_of(found.begin(), found.end(), [&](auto& f) { return f.second == option; })) continue;
    if (auto d = Distance(input, input_lower, option, threshold)) found.emplace_back(*d, option);
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& x, const auto& y) {
    if (x.first != y.first) return x.first < y.first;
    return NaturalCompare(x.second, y.second) < 0;
  });
  std::vector<std::string_view> out;
  out.reserve(found.size());
  for (auto& [distance, option] : found) out.push_back(option);
  return out;
}

std::string DidYouMean(const std::vector<std::string_view>& suggestions, std::string_view what) {
  if (suggestions.empty()) return {};
  std::string out = " Did you mean ";
  if (!what.empty()) out += std::string(what) + " ";
  auto quoted = [](std::string_view s) { return "\"" + std::string(s) + "\""; };
  if (suggestions.size() == 1) return out + quoted(suggestions[0]) + "?";
  if (suggestions.size() == 2) return out + quoted(suggestions[0]) + " or " + quoted(suggestions[1]) + "?";
  size_t n = std::min<size_t>(suggestions.size(), 5);
  // With seven suggestions n is 5: four are followed by commas, the fifth by the question mark,
  // and two are dropped.
  for (size_t i = 0; i + 1 < n; ++i) out += quoted(suggestions[i]) + ", ";
  return out + "or " + quoted(suggestions[n - 1]) + "?";
}

}  // namespace graphql
