// Printing of syntax nodes and errors.
#include "graphql/ast.h"
#include "graphql/error.h"
#include "graphql/json_writer.h"

namespace graphql {

// An error with no "code" extension, or with one that is not a string, gives an empty view. The
// view points into the error's own extensions, so it must not outlive them.
std::string_view Error::code() const {
  auto it = extensions.find("code");
  if (it == extensions.end() || !it->value().is_string()) return {};
  return it->value().get_string();
}

// Empty locations, path and extensions are left out rather than written as empty values, the same
// rule AppendResponse keeps for the text form.
boost::json::object ToJson(const Error& error) {
  boost::json::object out;
  out.reserve(4);
  out.emplace("message", error.message);
  if (!error.locations.empty()) {
    boost::json::array locations;
    locations.reserve(error.locations.size());
    for (const Location& loc : error.locations) {
      locations.push_back(boost::json::object{{"line", loc.line}, {"column", loc.column}});
    }
    out.emplace("locations", std::move(locations));
  }
  if (!error.path.empty()) out.emplace("path", error.path);
  if (!error.extensions.empty()) out.emplace("extensions", error.extensions);
  return out;
}

std::string QuoteString(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

namespace {

// Appends to one shared string, so nested lists and objects need no temporary results. A list
// holding 1 and the variable a comes out as "[1, $a]", an empty object as "{}".
void Print(const ast::Value& value, std::string& out) {
  switch (value.kind) {
    case ast::ValueKind::kVariable:
      out += '$';
      out += value.text;
      break;
    case ast::ValueKind::kInt:
    case ast::ValueKind::kFloat:
    case ast::ValueKind::kEnum: out += value.text; break;
    case ast::ValueKind::kString: out += QuoteString(value.text); break;
    case ast::ValueKind::kBoolean: out += value.boolean ? "true" : "false"; break;
    case ast::ValueKind::kNull: out += "null"; break;
    case ast::ValueKind::kList: {
      out += '[';
      bool first = true;
      for (const ast::Value* item : value.items) {
        if (!first) out += ", ";
        first = false;
        Print(*item, out);
      }
      out += ']';
      break;
    }
    case ast::ValueKind::kObject: {
      out += '{';
      bool first = true;
      for (const ast::ObjectField& field : value.fields) {
        if (!first) out += ", ";
        first = false;
        out += field.name;
        out += ": ";
        Print(*field.value, out);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string PrintValue(const ast::Value& value) {
  std::string out;
  Print(value, out);
  return out;
}

// Recurses to the named type and adds each wrapper on the way back: "[Int!]!" grows as "Int",
// "Int!", "[Int!]", "[Int!]!". A wrapper kind must therefore have a non-null `of`.
std::string PrintType(const ast::Type& type) {
  switch (type.kind) {
    case ast::Type::kNamed: return std::string(type.name);
    case ast::Type::kList: return "[" + PrintType(*type.of) + "]";
    case ast::Type::kNonNull: return PrintType(*type.of) + "!";
  }
  return {};
}

}  // namespace graphql
