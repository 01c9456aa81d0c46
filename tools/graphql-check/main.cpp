// graphql-check: checks a schema and a query, prints the schema's
// introspection, or looks up a schema coordinate.
//
//   graphql-check --schema FILE.graphqls [--query FILE.graphql] [--introspect]
//   graphql-check --schema FILE.graphqls --coordinate 'Type.field(arg:)'
//
// Prints one JSON object on standard output:
//   {"errors":[...]}   the schema's errors, else the query's syntax error or its
//                      validation errors (each with "message" and "locations");
//                      an empty list when everything is valid
//   {"data":{...}}     with --introspect: the result of the full introspection
//                      query, or of the query file when one is given too
//   {"data":{"kind":"FieldArgument","coordinate":...,"type":"ID!",...}}
//                      with --coordinate: the element it names (its kind, and
//                      its type, description, deprecation, default value,
//                      locations as they apply); {"data":null} when it names
//                      nothing; {"errors":[...]} when it is not a coordinate or
//                      an earlier part of it is not in the schema
// Exit status: 0 when valid (or found), 1 when errors were printed (or the
// coordinate names nothing), 2 for bad usage or an unreadable file.
#include "graphql/coordinates.h"
#include "graphql/execution.h"
#include "graphql/introspection.h"
#include "graphql/parser.h"
#include "graphql/schema.h"
#include "graphql/validation.h"

#include <boost/json/serialize.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

constexpr const char* kUsage =
    "usage: graphql-check --schema FILE.graphqls [--query FILE.graphql] [--introspect]\n"
    "       graphql-check --schema FILE.graphqls --coordinate COORDINATE\n";

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *out = text.str();
  return true;
}

int PrintErrors(std::vector<graphql::Error> errors) {
  for (auto& e : errors) e.extensions.clear();
  graphql::Response response = graphql::FailedResponse(graphql::Failure::kValidation, std::move(errors));
  std::string out = graphql::WriteResponse(response);
  if (response.errors.empty()) out = "{\"errors\":[]}";
  std::cout << out << "\n";
  return response.errors.empty() ? 0 : 1;
}

boost::json::value Optional(const std::optional<std::string>& text) {
  return text ? boost::json::value(boost::json::string(*text)) : boost::json::value(nullptr);
}

void PutInputValue(boost::json::object& out, const graphql::InputValue& value) {
  out["type"] = value.type->ToString();
  out["description"] = Optional(value.description);
  out["defaultValue"] =
      value.has_default ? boost::json::value(boost::json::string(value.default_literal)) : nullptr;
  out["deprecationReason"] = Optional(value.deprecation_reason);
}

int PrintCoordinate(const graphql::Schema& schema, const std::string& coordinate) {
  auto found = graphql::ResolveSchemaCoordinate(schema, coordinate);
  if (!found) return PrintErrors({std::move(found.error())});
  if (!*found) {
    std::cout << "{\"data\":null}\n";
    return 1;
  }
  const graphql::SchemaElement& e = **found;
  boost::json::object out;
  out["kind"] = graphql::SchemaElementKindName(e.kind);
  out["coordinate"] = coordinate;
  using K = graphql::SchemaElement;
  switch (e.kind) {
    case K::kNamedType:
      out["typeKind"] = graphql::TypeKindName(e.type->kind);
      out["description"] = Optional(e.type->description);
      break;
    case K::kField:
      out["type"] = e.field->type->ToString();
      out["description"] = Optional(e.field->description);
      out["deprecationReason"] = Optional(e.field->deprecation_reason);
      break;
    case K::kEnumValue:
      out["description"] = Optional(e.enum_value->description);
      out["deprecationReason"] = Optional(e.enum_value->deprecation_reason);
      break;
    case K::kInputField:
    case K::kFieldArgument:
    case K::kDirectiveArgument: PutInputValue(out, *e.input_value); break;
    case K::kDirective: {
      out["description"] = Optional(e.directive->description);
      out["isRepeatable"] = e.directive->repeatable;
      boost::json::array locations;
      for (auto where : e.directive->locations)
        locations.push_back(boost::json::string(graphql::DirectiveLocationName(where)));
      out["locations"] = std::move(locations);
      break;
    }
  }
  std::cout << boost::json::serialize(boost::json::object{{"data", std::move(out)}}) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string schema_path, query_path, coordinate;
  bool introspect = false, has_coordinate = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--schema" || arg == "--query") && i + 1 < argc) {
      (arg == "--schema" ? schema_path : query_path) = argv[++i];
    } else if (arg == "--coordinate" && i + 1 < argc) {
      coordinate = argv[++i];
      has_coordinate = true;
    } else if (arg == "--introspect") {
      introspect = true;
    } else if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "graphql-check: unexpected argument " << arg << "\n" << kUsage;
      return 2;
    }
  }
  if (schema_path.empty() || (has_coordinate && (introspect || !query_path.empty()))) {
    std::cerr << kUsage;
    return 2;
  }
  std::string sdl, query;
  if (!ReadFile(schema_path, &sdl)) {
    std::cerr << "graphql-check: cannot read " << schema_path << "\n";
    return 2;
  }
  if (!query_path.empty() && !ReadFile(query_path, &query)) {
    std::cerr << "graphql-check: cannot read " << query_path << "\n";
    return 2;
  }

  // Custom scalars pass values through unchanged: the tool has no resolvers.
  auto schema = graphql::BuildSchema(sdl);
  if (!schema) return PrintErrors(std::move(schema.error()));

  if (has_coordinate) return PrintCoordinate(**schema, coordinate);
  if (introspect) {
    graphql::Service service(*schema);
    std::string text = query_path.empty() ? std::string(graphql::kIntrospectionQuery) : query;
    graphql::Response response = service.Run(std::move(text));
    std::cout << graphql::WriteResponse(response) << "\n";
    return response.errors.empty() ? 0 : 1;
  }
  if (query_path.empty()) return PrintErrors({});
  auto doc = graphql::ParseDocument(std::move(query));
  if (!doc) return PrintErrors({std::move(doc.error())});
  return PrintErrors(graphql::Validate(**schema, **doc));
}
