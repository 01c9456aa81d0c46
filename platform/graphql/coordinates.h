// Schema coordinates: "Type", "Type.field", "Type.field(arg:)", "Enum.VALUE",
// "Input.field", "@directive", "@directive(arg:)" name one element of a schema.
//
// ResolveSchemaCoordinate parses the text (no white space allowed) and looks
// it up. It yields nothing when the last part is not found, and an error when
// the text is not a coordinate or an earlier part is missing ("Expected \"X\"
// to be defined as a type in the schema."), in the words tools use for these.
#pragma once

#include "graphql/error.h"
#include "graphql/schema.h"

#include <expected>
#include <optional>
#include <string_view>

namespace graphql {

struct SchemaElement {
  enum Kind : uint8_t {
    kNamedType,
    kField,
    kInputField,
    kEnumValue,
    kFieldArgument,
    kDirective,
    kDirectiveArgument
  };
  Kind kind;
  const NamedType* type = nullptr;                 // all but the directive kinds
  const FieldDefinition* field = nullptr;          // kField, kFieldArgument
  const InputValue* input_value = nullptr;         // kInputField, kFieldArgument, kDirectiveArgument
  const EnumValue* enum_value = nullptr;           // kEnumValue
  const DirectiveDefinition* directive = nullptr;  // kDirective, kDirectiveArgument
};

// "NamedType", "Field", ... as the kind of element is called elsewhere.
std::string_view SchemaElementKindName(SchemaElement::Kind kind);

std::expected<std::optional<SchemaElement>, Error> ResolveSchemaCoordinate(const Schema& schema,
                                                                           std::string_view coordinate);

}  // namespace graphql
