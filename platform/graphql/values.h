// Input coercion (literals and variable values) and result coercion of leaf
// values, by the rules of the GraphQL type system. Internal to the runtime.
//
// Coerced values are JSON: Int and Int64 as int64, Float as double, String and
// ID as strings, enum values as their names, input objects as objects, lists
// as arrays. Each function returns false and sets *error on refusal.
#pragma once

#include "graphql/ast.h"
#include "graphql/schema.h"

#include <boost/json/value.hpp>

#include <string>

namespace graphql {

// A literal of the document for `type`. With `variables` null (schema default
// values), a variable is refused; otherwise variables are looked up there
// (they hold coerced values).
bool CoerceLiteral(const ast::Value& literal, const TypeRef& type, const boost::json::object* variables,
                   boost::json::value* out, std::string* error);

// A non-null, non-variable literal for the leaf type `type`.
bool CoerceLeafLiteral(const ast::Value& literal, const NamedType& type, const boost::json::object* variables,
                       boost::json::value* out, std::string* error);

// A JSON value (a variable's) for `type`. `path` names where in the value a
// refusal happened ("params.email", "[2]"); it is extended while descending.
bool CoerceJson(const boost::json::value& in, const TypeRef& type, boost::json::value* out,
                std::string* error, std::string* path);

// Result coercion of a resolver's value for a leaf type.
bool SerializeLeaf(const NamedType& type, const boost::json::value& in, boost::json::value* out,
                   std::string* error);
// The same for a value the caller gives up: a value that passes as it is is
// moved, not copied.
bool SerializeLeaf(const NamedType& type, boost::json::value&& in, boost::json::value* out,
                   std::string* error);

// The JSON form of a literal with no type to guide it (custom scalars without
// a literal hook). Variables missing from `variables` become null.
boost::json::value LiteralToJson(const ast::Value& literal, const boost::json::object* variables);

// GraphQL syntax of a coerced input value (for introspection's defaultValue).
std::string PrintInputValue(const boost::json::value& value, const TypeRef& type);

// Integer and float literal texts. False when out of range (or not finite).
bool ParseInt64(std::string_view text, int64_t* out);
bool ParseFloat(std::string_view text, double* out);

}  // namespace graphql
