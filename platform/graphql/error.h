// Errors as the GraphQL response carries them, and the kinds of request failure.
//
// An `Error` is one entry of a response's "errors" list: a message, the
// locations in the request document it points at (line and column, both
// counted from 1), the path of the response field it belongs to, and optional
// extensions (such as {"code": "GRAPHQL_PARSE_FAILED"}).
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace graphql {

// A point in a GraphQL document. Columns count characters (code points).
struct Location {
  uint32_t line = 0;
  uint32_t column = 0;
  bool operator==(const Location&) const = default;
};

struct Error {
  std::string message;
  std::vector<Location> locations;  // empty when no place in the document applies
  boost::json::array
      path;  // the response position: response names and list indices; empty for request errors
  boost::json::object extensions;  // empty when none

  // The value of extensions["code"], or "" when there is none.
  std::string_view code() const;
};

// Extension codes of the two request errors that clients must tell apart.
inline constexpr std::string_view kParseFailedCode = "GRAPHQL_PARSE_FAILED";
inline constexpr std::string_view kValidationFailedCode = "GRAPHQL_VALIDATION_FAILED";

// How far a request got. Anything but kNone means nothing was executed and the
// response has no "data".
enum class Failure : uint8_t {
  kNone,        // executed: "data" is present (possibly null) with any execution errors
  kSyntax,      // the document does not parse (code GRAPHQL_PARSE_FAILED)
  kValidation,  // the document breaks a validation rule, or the variable values
                // cannot be coerced (code GRAPHQL_VALIDATION_FAILED)
  kOperation,   // no operation to run: "operation %s not found", or the schema has
                // no root type for the operation (no code)
};

// {"message":..., "locations":[...], "path":[...], "extensions":{...}} with the
// empty members left out.
boost::json::object ToJson(const Error& error);

}  // namespace graphql
