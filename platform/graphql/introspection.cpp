/*
 * Turns a finished schema into JSON answers for introspection and looks single answers up in them.
 * BuildIntrospection renders each named type once into a table indexed by the type's index, then
 * builds a root object for the schema. Wherever one type mentions another, the data holds a small
 * index object instead of the type itself, so cyclic schemas stay finite.
 * ResolveIntrospectionField takes one value and one field at a time: it follows such an index
 * object when the parent is a `__Type`, then reads the member named after the field. Lists that
 * can hold deprecated entries are stored twice, filtered and full, and the includeDeprecated
 * argument picks between them.
 */
#include "graphql/introspection.h"

namespace graphql {
namespace {

// Private member names. Each begins with a control character, which a GraphQL name cannot contain,
// so none can collide with a field of the introspection types. The code that builds the data and
// the code that reads it both go through these constants; a literal typed out in either place
// could miss the stored key.
constexpr std::string_view kRef = "\x01ref";
constexpr std::string_view kAllFields = "\x01fields";
constexpr std::string_view kAllValues = "\x01enumValues";
constexpr std::string_view kAllInputFields = "\x01inputFields";
constexpr std::string_view kAllArgs = "\x01args";

// Field names here double as keys into the JSON built below: the resolver looks up a member by the
// field's name, so a field added or renamed here without the same change in the builders reads as
// null. An argument other than includeDeprecated has no effect on the lookup.
constexpr std::string_view kBuiltinSdl = R"(
"Directs the executor to include this field or fragment only when the `if` argument is true."
directive @include("Included when true." if: Boolean!) on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT

"Directs the executor to skip this field or fragment when the `if` argument is true."
directive @skip("Skipped when true." if: Boolean!) on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT

"Marks an element of a GraphQL schema as no longer supported."
directive @deprecated(
  "Why the element is deprecated and what to use instead, in Markdown."
  reason: String! = "No longer supported"
) on FIELD_DEFINITION | ARGUMENT_DEFINITION | INPUT_FIELD_DEFINITION | ENUM_VALUE

"Marks an input object as a OneOf input object: exactly one of its fields is given, and not null."
directive @oneOf on INPUT_OBJECT

"Exposes a URL that specifies the behavior of this scalar."
directive @specifiedBy("The URL that specifies the behavior of this scalar." url: String!) on SCALAR

"A GraphQL schema: its types, its root operation types and its directives."
type __Schema {
  description: String
  "Every type of this schema."
  types: [__Type!]!
  "The type that query operations start from."
  queryType: __Type!
  "The type that mutation operations start from, if mutations are supported."
  mutationType: __Type
  "The type that subscription operations start from, if subscriptions are supported."
  subscriptionType: __Type
  "Every directive of this schema."
  directives: [__Directive!]!
}

"""
A type of the schema: a named type (scalar, object, interface, union, enum,
input object) or a wrapper (list, non-null) of another type given by `ofType`.
"""
type __Type {
  kind: __TypeKind!
  name: String
  description: String
  specifiedByURL: String
  fields(includeDeprecated: Boolean! = false): [__Field!]
  interfaces: [__Type!]
  possibleTypes: [__Type!]
  enumValues(includeDeprecated: Boolean! = false): [__EnumValue!]
  inputFields(includeDeprecated: Boolean! = false): [__InputValue!]
  ofType: __Type
  "For an input object: whether it is a OneOf input object; null for other kinds."
  isOneOf: Boolean
}

"The kinds of type that `__Type` describes."
enum __TypeKind {
  "A scalar: a leaf value such as Int or String."
  SCALAR
  "An object: a set of fields, with interfaces it implements."
  OBJECT
  "An interface: fields that the implementing types provide."
  INTERFACE
  "A union: one of its possible object types."
  UNION
  "An enum: one of its values."
  ENUM
  "An input object: a set of input fields, for arguments and variables."
  INPUT_OBJECT
  "A list of the type in `ofType`."
  LIST
  "A non-null form of the type in `ofType`."
  NON_NULL
}

"A field of an object or interface type, with its arguments and type."
type __Field {
  name: String!
  description: String
  args(includeDeprecated: Boolean! = false): [__InputValue!]!
  type: __Type!
  isDeprecated: Boolean!
  deprecationReason: String
}

"An argument or an input field, with its type and its default value."
type __InputValue {
  name: String!
  description: String
  type: __Type!
  "The default value in GraphQL syntax, or null when there is none."
  defaultValue: String
  isDeprecated: Boolean!
  deprecationReason: String
}

"A value of an enum type."
type __EnumValue {
  name: String!
  description: String
  isDeprecated: Boolean!
  deprecationReason: String
}

"A directive: where it may be used and the arguments it takes."
type __Directive {
  name: String!
  description: String
  isRepeatable: Boolean!
  locations: [__DirectiveLocation!]!
  args(includeDeprecated: Boolean! = false): [__InputValue!]!
}

"The places in a document where a directive may be used."
enum __DirectiveLocation {
  "On a query operation."
  QUERY
  "On a mutation operation."
  MUTATION
  "On a subscription operation."
  SUBSCRIPTION
  "On a field."
  FIELD
  "On a fragment definition."
  FRAGMENT_DEFINITION
  "On a fragment spread."
  FRAGMENT_SPREAD
  "On an inline fragment."
  INLINE_FRAGMENT
  "On a variable definition."
  VARIABLE_DEFINITION
  "On a schema definition."
  SCHEMA
  "On a scalar definition."
  SCALAR
  "On an object type definition."
  OBJECT
  "On a field definition."
  FIELD_DEFINITION
  "On an argument definition."
  ARGUMENT_DEFINITION
  "On an interface definition."
  INTERFACE
  "On a union definition."
  UNION
  "On an enum definition."
  ENUM
  "On an enum value definition."
  ENUM_VALUE
  "On an input object type definition."
  INPUT_OBJECT
  "On an input field definition."
  INPUT_FIELD_DEFINITION
}
)";

// An absent text becomes JSON null, while a text that is present but empty stays an empty string,
// so the two remain distinct for the client.
boost::json::value Optional(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return boost::json::string(*text);
}

// Wrappers are written out in place by recursion, and the recursion ends at the named type, which
// becomes an index object. For `[Int!]` the result is LIST, whose ofType is NON_NULL, whose ofType
// is the reference to Int. Stopping there matters because types refer to each other in circles:
// `__Type` has fields of type `__Field`, which has a field of type `__Type`.
boost::json::value TypeRefJson(const TypeRef& ref) {
  if (ref.kind == TypeRef::kNamed) return boost::json::object{{kRef, ref.named->index}};
  // A wrapper carries just these three members. Asking it for `fields` or `enumValues` still
  // works, since the resolver answers null for a member that is not there.
  return boost::json::object{{"kind", ref.kind == TypeRef::kList ? "LIST" : "NON_NULL"},
                             {"name", nullptr},
                             {"ofType", TypeRefJson(*ref.of)}};
}

boost::json::object InputValueJson(const InputValue& value) {
  boost::json::object out;
  // Matches the six members added below, so the object does not grow step by step.
  out.reserve(6);
  out.emplace("name", value.name);
  out.emplace("description", Optional(value.description));
  out.emplace("type", TypeRefJson(*value.type));
  // The default is given as a string of GraphQL syntax, so a default of 5 is the text "5". JSON
  // null means that there is no default, whereas a default literal of null is the four-letter
  // string. Both branches are spelled as json::value because the conditional operator needs one
  // common type.
  out.emplace("defaultValue", value.has_default
                                  ? boost::json::value(boost::json::string(value.default_literal))
                                  : boost::json::value(nullptr));
  out.emplace("isDeprecated", value.deprecation_reason.has_value());
  out.emplace("deprecationReason", Optional(value.deprecation_reason));
  return out;
}

// The list of input values without the deprecated ones under `key`, and the
// full list under `all_key`.
void PutInputValues(boost::json::object& out, std::string_view key, std::string_view all_key,
                    const std::vector<InputValue>& values) {
  // Both lists keep the declaration order. With values a, b (deprecated) and c, `current` gets a
  // and c, and `all` gets a, b and c.
  boost::json::array current, all;
  for (const InputValue& value : values) {
    boost::json::object json = InputValueJson(value);
    // The copy for the filtered list has to come before the move into the full one, which leaves
    // `json` emptied.
    if (!value.deprecation_reason) current.push_back(json);
    all.push_back(std::move(json));
  }
  out.emplace(key, std::move(current));
  out.emplace(all_key, std::move(all));
}

// Gives one index object for each type in the order received; an empty input gives an empty array,
// not null.
boost::json::value RefsJson(const std::vector<const NamedType*>& types) {
  boost::json::array out;
  out.reserve(types.size());
  for (const NamedType* t : types) out.push_back(boost::json::object{{kRef, t->index}});
  return out;
}

// Builds the full `__Type` object for a named type. Members that do not apply to its kind are
// null, while a list that applies but has no entries is an empty array. Other types appear only as
// references, so the result does not depend on which types have been rendered before.
boost::json::value NamedTypeJson(const NamedType& type) {
  boost::json::object out;
  out.emplace("kind", TypeKindName(type.kind));
  out.emplace("name", type.name);
  out.emplace("description", Optional(type.description));
  out.emplace("specifiedByURL", Optional(type.specified_by_url));
  bool has_fields = type.kind == TypeKind::kObject || type.kind == TypeKind::kInterface;
  if (has_fields) {
    // Same double bookkeeping as in PutInputValues, here with the field's own arguments nested
    // inside: each copy of a field carries both of its argument lists, so the choice made for
    // fields and the one made for their args stay independent.
    boost::json::array current, all;
    for (const FieldDefinition& field : type.fields) {
      boost::json::object json;
      json.emplace("name", field.name);
      json.emplace("description", Optional(field.description));
      PutInputValues(json, "args", kAllArgs, field.arguments);
      json.emplace("type", TypeRefJson(*field.type));
      json.emplace("isDeprecated", field.deprecation_reason.has_value());
      json.emplace("deprecationReason", Optional(field.deprecation_reason));
      if (!field.deprecation_reason) current.push_back(json);
      all.push_back(std::move(json));
    }
    out.emplace("fields", std::move(current));
    out.emplace(kAllFields, std::move(all));
    out.emplace("interfaces", RefsJson(type.interfaces));
  } else {
    // Null says that this kind has no fields at all. An object whose fields are all deprecated
    // gets an empty filtered list instead, next to a full list that is not empty.
    out.emplace("fields", nullptr);
    out.emplace(kAllFields, nullptr);
    out.emplace("interfaces", nullptr);
  }
  out.emplace("possibleTypes",
              type.IsAbstract() ? RefsJson(type.possible_types) : boost::json::value(nullptr));
  if (type.kind == TypeKind::kEnum) {
    // As with fields, the entry is copied into the filtered list first and then moved into the
    // full one.
    boost::json::array current, all;
    for (const EnumValue& value : type.enum_values) {
      boost::json::object json{{"name", value.name},
                               {"description", Optional(value.description)},
                               {"isDeprecated", value.deprecation_reason.has_value()},
                               {"deprecationReason", Optional(value.deprecation_reason)}};
      if (!value.deprecation_reason) current.push_back(json);
      all.push_back(std::move(json));
    }
    out.emplace("enumValues", std::move(current));
    out.emplace(kAllValues, std::move(all));
  } else {
    out.emplace("enumValues", nullptr);
    out.emplace(kAllValues, nullptr);
  }
  if (type.kind == TypeKind::kInputObject) {
    PutInputValues(out, "inputFields", kAllInputFields, type.input_fields);
  } else {
    out.emplace("inputFields", nullptr);
    out.emplace(kAllInputFields, nullptr);
  }
  // A named type wraps nothing. Only the objects made by TypeRefJson have a non-null ofType.
  out.emplace("ofType", nullptr);
  // Only input objects have it: a member that is absent reads as null.
  if (type.kind == TypeKind::kInputObject) out.emplace("isOneOf", type.one_of);
  return out;
}

}  // namespace

// The view refers to a string literal, so it stays valid for the whole run of the program.
std::string_view BuiltinSdl() { return kBuiltinSdl; }

// The header's extern declaration gives this constant external linkage; a namespace-scope const
// would otherwise be local to its translation unit. The TypeRef fragment spells out eight levels
// of ofType because GraphQL fragments cannot recurse. `[[Int!]!]!` has five wrappers, so its named
// type is reached at the fifth ofType; a type with more than eight wrappers would come back
// without its name.
const std::string_view kIntrospectionQuery = R"(query IntrospectionQuery {
  __schema {
    description
    queryType { name }
    mutationType { name }
    subscriptionType { name }
    types { ...FullType }
    directives {
      name
      description
      isRepeatable
      locations
      args(includeDeprecated: true) { ...InputValue }
    }
  }
}

fragment FullType on __Type {
  kind
  name
  description
  specifiedByURL
  fields(includeDeprecated: true) {
    name
    description
    args(includeDeprecated: true) { ...InputValue }
    type { ...TypeRef }
    isDeprecated
    deprecationReason
  }
  inputFields(includeDeprecated: true) { ...InputValue }
  isOneOf
  interfaces { ...TypeRef }
  enumValues(includeDeprecated: true) {
    name
    description
    isDeprecated
    deprecationReason
  }
  possibleTypes { ...TypeRef }
}

fragment InputValue on __InputValue {
  name
  description
  type { ...TypeRef }
  defaultValue
  isDeprecated
  deprecationReason
}

fragment TypeRef on __Type {
  kind
  name
  ofType {
    kind
    name
    ofType {
      kind
      name
      ofType {
        kind
        name
        ofType {
          kind
          name
          ofType {
            kind
            name
            ofType {
              kind
              name
              ofType {
                kind
                name
                ofType { kind name }
              }
            }
          }
        }
      }
    }
  }
}
)";

// Accepts either form of a `__Type` value and returns a reference into existing data, so the
// result must not outlive this object or the value passed in. One hop is enough, because the
// entries of `types` are full objects and not references themselves.
const boost::json::value& SchemaIntrospection::Deref(const boost::json::value& type) const {
  if (const auto* object = type.if_object()) {
    // Only a reference has exactly one member: wrappers have three and full types more than ten.
    // The size test therefore settles most cases before a key lookup is made.
    if (object->size() == 1) {
      if (const auto* index = object->if_contains(kRef))
        return types[static_cast<size_t>(index->to_number<int64_t>())];
    }
  }
  return type;
}

// Returns null for an unknown name. The pointer leads into the `types` vector, so it holds only as
// long as that vector is not resized. The schema must be the one this data was built from, as its
// index is used without a range check.
const boost::json::value* SchemaIntrospection::TypeByName(const Schema& schema, std::string_view name) const {
  const NamedType* type = schema.FindType(name);
  return type ? &types[type->index] : nullptr;
}

const boost::json::value& ResolveIntrospectionField(const SchemaIntrospection& data,
                                                    const NamedType& parent_type,
                                                    const FieldDefinition& field,
                                                    const boost::json::value& parent,
                                                    const boost::json::object& args) {
  // Static, because the function returns a reference and the null answers need an object that
  // outlives the call.
  static const boost::json::value kNull;
  // Only `__Type` values can be stored as references. They are followed here, when a field is read
  // from them, so a field such as `queryType` may itself return an unresolved reference that the
  // next call follows.
  const boost::json::value& source = parent_type.name == "__Type" ? data.Deref(parent) : parent;
  const auto* object = source.if_object();
  // Covers a parent that is null or a plain value: the answer is null rather than an error.
  if (!object) return kNull;
  std::string_view key = field.name;
  if (!field.arguments.empty()) {
    // A missing or non-boolean flag leaves the plain key, and so the filtered list. With
    // includeDeprecated true, `fields` becomes kAllFields and the full list is returned; either
    // way nothing is filtered at query time.
    const auto* flag = args.if_contains("includeDeprecated");
    if (flag && flag->is_bool() && flag->get_bool()) {
      if (key == "fields")
        key = kAllFields;
      else if (key == "enumValues")
        key = kAllValues;
      else if (key == "inputFields")
        key = kAllInputFields;
      else if (key == "args")
        key = kAllArgs;
    }
  }
  const auto* member = object->if_contains(key);
  // Absent members read as null. The builder relies on this for `isOneOf` and for everything that
  // a wrapper leaves out.
  return member ? *member : kNull;
}

// Needs each type's index to be in place and below the number of types, since the index is both
// the slot written here and the number stored in references.
std::unique_ptr<SchemaIntrospection> BuildIntrospection(const Schema& schema) {
  auto out = std::make_unique<SchemaIntrospection>();
  // Sized up front so that slots can be filled by index, whatever order the schema lists its types
  // in.
  out->types.resize(schema.types().size());
  for (const NamedType* type : schema.types()) out->types[type->index] = NamedTypeJson(*type);
  boost::json::object root;
  root.emplace("description", Optional(schema.description()));
  root.emplace("types", RefsJson(schema.types()));
  // The root operation types are pointers that may be null, as in a schema without mutations; the
  // return type is written out because the two returns differ in type.
  auto ref = [](const NamedType* t) -> boost::json::value {
    if (!t) return nullptr;
    return boost::json::object{{kRef, t->index}};
  };
  root.emplace("queryType", ref(schema.query_type()));
  root.emplace("mutationType", ref(schema.mutation_type()));
  root.emplace("subscriptionType", ref(schema.subscription_type()));
  boost::json::array directives;
  // Directives are stored whole inside the root, as no other part of the data refers to them and
  // they need no index.
  for (const DirectiveDefinition* directive : schema.directives()) {
    boost::json::object json;
    json.emplace("name", directive->name);
    json.emplace("description", Optional(directive->description));
    json.emplace("isRepeatable", directive->repeatable);
    boost::json::array locations;
    for (DirectiveLocation where : directive->locations)
      locations.push_back(boost::json::string(DirectiveLocationName(where)));
    json.emplace("locations", std::move(locations));
    PutInputValues(json, "args", kAllArgs, directive->arguments);
    directives.push_back(std::move(json));
  }
  root.emplace("directives", std::move(directives));
  out->schema = std::move(root);
  return out;
}

}  // namespace graphql
