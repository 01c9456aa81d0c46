// "Did you mean ...?" hints for unknown names, chosen and worded as the
// reference JavaScript implementation chooses and words them, so that clients
// show the same hint whichever server they talk to. Internal to the runtime.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace graphql {

// The options close enough to `input` to suggest (an edit distance of at most
// 40% of its length, a change of case counting as one edit), closest first,
// ties in natural order ("f2" before "f10").
std::vector<std::string_view> SuggestionList(std::string_view input,
                                             const std::vector<std::string_view>& options);

// " Did you mean "a", "b", or "c"?" for up to five suggestions, with `what`
// after "mean" when given ("the enum value"); empty without suggestions.
std::string DidYouMean(const std::vector<std::string_view>& suggestions, std::string_view what = {});

// Orders names as SuggestionList breaks ties: digit runs compare as numbers.
int NaturalCompare(std::string_view a, std::string_view b);

}  // namespace graphql
