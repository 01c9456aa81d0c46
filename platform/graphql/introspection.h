// Introspection: the __Schema/__Type/... types and their answers.
//
// The answers are computed once per schema as JSON and handed to the
// executor by reference, so an introspection query copies nothing but the
// leaf values it selects. A reference to a named type inside the data is an
// object {"\u0001ref": index} that the __Type resolvers follow; members whose
// names start with "\u0001" hold the lists that include deprecated entries.
// No selection can reach them, since names cannot contain that character.
#pragma once

#include "graphql/schema.h"

#include <boost/json/value.hpp>

#include <string_view>
#include <vector>

namespace graphql {

// The type system text of the built-in directives and the introspection types.
std::string_view BuiltinSdl();

// The introspection query that graphical explorers send: every type with its
// fields, arguments, input fields, enum values, deprecation (input values
// included), descriptions, specifiedByURL, isOneOf and the directives with
// isRepeatable.
extern const std::string_view kIntrospectionQuery;

struct SchemaIntrospection {
  boost::json::value schema;              // the __Schema object
  std::vector<boost::json::value> types;  // the __Type object of each named type, by NamedType::index

  // A __Type value with references followed.
  const boost::json::value& Deref(const boost::json::value& type) const;
  const boost::json::value* TypeByName(const Schema& schema, std::string_view name) const;
};

// The value of `field` of an introspection type on `parent` (a value from
// SchemaIntrospection), with references followed and the includeDeprecated
// argument applied. The result lives as long as the schema.
const boost::json::value& ResolveIntrospectionField(const SchemaIntrospection& data,
                                                    const NamedType& parent_type,
                                                    const FieldDefinition& field,
                                                    const boost::json::value& parent,
                                                    const boost::json::object& args);

// Fills schema.introspection(); called once the schema is complete.
std::unique_ptr<SchemaIntrospection> BuildIntrospection(const Schema& schema);

}  // namespace graphql
