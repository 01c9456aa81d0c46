// Compact JSON text of Boost.JSON values.
//
// Numbers are written in their shortest exact form ("1.5", "100", "1e+300"),
// strings with the escapes JSON requires, object members in their order.
#pragma once

#include <boost/json/value.hpp>

#include <string>

namespace graphql {

void AppendJson(std::string& out, const boost::json::value& value);
// `text` as a JSON string, quotes included: '"', '\\' and the control
// characters escaped (\n, \t, ... in their short forms, the rest as \u00XX),
// every other byte as it is. The one escaper of this library: GraphQL string
// literals in messages (QuoteString) are written by it too.
void AppendJsonString(std::string& out, std::string_view text);
// The length AppendJsonString would append for `text`.
size_t JsonStringSize(std::string_view text);
std::string JsonText(const boost::json::value& value);

// A value as graphql-js's inspect() shows it in messages: `{ a: 1, b: "x" }`,
// `[1, 2]`, at most ten items of a list, nesting past two levels as
// `[Object]` / `[Array]`.
std::string InspectText(const boost::json::value& value);

}  // namespace graphql
