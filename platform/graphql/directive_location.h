// The places a directive may be used, and their names in the language
// ("FIELD_DEFINITION"). The parser checks the names of a directive
// definition against them and the schema keeps them as DirectiveLocation;
// this header depends on nothing else of the library, so both include it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace graphql {

enum class DirectiveLocation : uint8_t {
  kQuery,
  kMutation,
  kSubscription,
  kField,
  kFragmentDefinition,
  kFragmentSpread,
  kInlineFragment,
  kVariableDefinition,
  kSchema,
  kScalar,
  kObject,
  kFieldDefinition,
  kArgumentDefinition,
  kInterface,
  kUnion,
  kEnum,
  kEnumValue,
  kInputObject,
  kInputFieldDefinition,
};

// Indexed by DirectiveLocation.
inline constexpr std::array<std::string_view, 19> kDirectiveLocationNames = {
    "QUERY",
    "MUTATION",
    "SUBSCRIPTION",
    "FIELD",
    "FRAGMENT_DEFINITION",
    "FRAGMENT_SPREAD",
    "INLINE_FRAGMENT",
    "VARIABLE_DEFINITION",
    "SCHEMA",
    "SCALAR",
    "OBJECT",
    "FIELD_DEFINITION",
    "ARGUMENT_DEFINITION",
    "INTERFACE",
    "UNION",
    "ENUM",
    "ENUM_VALUE",
    "INPUT_OBJECT",
    "INPUT_FIELD_DEFINITION",
};
static_assert(kDirectiveLocationNames.size() ==
                  static_cast<size_t>(DirectiveLocation::kInputFieldDefinition) + 1,
              "one name per DirectiveLocation");

constexpr std::string_view DirectiveLocationName(DirectiveLocation location) {
  return kDirectiveLocationNames[static_cast<size_t>(location)];
}

// std::nullopt when `name` names no location.
constexpr std::optional<DirectiveLocation> ParseDirectiveLocation(std::string_view name) {
  for (size_t i = 0; i < kDirectiveLocationNames.size(); ++i) {
    if (kDirectiveLocationNames[i] == name) return static_cast<DirectiveLocation>(i);
  }
  return std::nullopt;
}

}  // namespace graphql
