// graphql-check: checks a schema and a query, or prints the schema's
// introspection.
//
//   graphql-check --schema FILE.graphqls [--query FILE.graphql] [--introspect]
//
// Prints one JSON object on standard output:
//   {"errors":[...]}   the schema's errors, else the query's syntax error or its
//                      validation errors (each with "message" and "locations");
//                      an empty list when everything is valid
//   {"data":{...}}     with --introspect: the result of the full introspection
//                      query, or of the query file when one is given too
// Exit status: 0 when valid, 1 when errors were printed, 2 for bad usage or an
// unreadable file.
#include "graphql/execution.h"
#include "graphql/introspection.h"
#include "graphql/parser.h"
#include "graphql/schema.h"
#include "graphql/validation.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

constexpr const char* kUsage =
    "usage: graphql-check --schema FILE.graphqls [--query FILE.graphql] [--introspect]\n";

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

}  // namespace

int main(int argc, char** argv) {
  std::string schema_path, query_path;
  bool introspect = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--schema" || arg == "--query") && i + 1 < argc) {
      (arg == "--schema" ? schema_path : query_path) = argv[++i];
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
  if (schema_path.empty()) {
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
