// Compact JSON text of Boost.JSON values.
//
// Numbers are written in their shortest exact form ("1.5", "100", "1e+300"),
// strings with the escapes JSON requires, object members in their order.
#pragma once

#include <boost/json/value.hpp>

#include <string>

namespace graphql {

void AppendJson(std::string& out, const boost::json::value& value);
void AppendJsonString(std::string& out, std::string_view text);
std::string JsonText(const boost::json::value& value);

// A value as graphql-js's inspect() shows it in messages: `{ a: 1, b: "x" }`,
// `[1, 2]`, at most ten items of a list, nesting past two levels as
// `[Object]` / `[Array]`.
std::string InspectText(const boost::json::value& value);

}  // namespace graphql
