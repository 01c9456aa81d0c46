// The building of a Schema from SDL, one step after another (Build() gives
// the order), each kind of check in a file of its own:
//
//   builder.cpp       the order of the steps, errors, type references, and
//                     the finished schema (meta-fields, type list, indexes)
//   types.cpp         type and directive definitions, extensions, the root
//                     types, scalar hooks
//   fields.cpp        fields, arguments, input fields and enum values
//   interfaces.cpp    implemented interfaces, union members, possible types
//   directives.cpp    directives used in the SDL and what they set
//   input_objects.cpp input object cycles, default values and their cycles
//
// A step adds to `errors_` and goes on, so that one build reports every
// error of its stage; Build() stops between stages that need the earlier
// ones to have succeeded. Not thread-safe: one builder per build.
#pragma once

#include <expected>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graphql/schema.h"

namespace graphql {

class SchemaBuilder {
 public:
  explicit SchemaBuilder(const SchemaOptions& options) : options_(options), schema_(new Schema()) {}

  std::expected<SchemaPtr, std::vector<Error>> Build(std::string_view sdl);

 private:
  struct TypeInfo {
    NamedType* type;
    std::vector<const ast::TypeDefinition*> nodes;  // definition first, then extensions
  };
  // What the built-in directives applied to one place say.
  struct Applied {
    std::optional<std::string> deprecation;
    std::optional<std::string> specified_by;
    bool one_of = false;
  };

  // builder.cpp
  void Err(std::string message, std::initializer_list<Location> locs);
  static bool Reserved(std::string_view name) { return name.size() >= 2 && name[0] == '_' && name[1] == '_'; }
  static std::optional<std::string> Text(const ast::Description& d);
  NamedType* NewType(TypeKind kind, std::string_view name, bool builtin, Location loc);
  const TypeRef* Named(const NamedType* named);
  const TypeRef* Wrap(TypeRef::Kind kind, const TypeRef* of);
  NamedType* Lookup(std::string_view name);
  const TypeRef* Resolve(const ast::Type& type);
  void Finish();

  // types.cpp
  void AddBuiltinScalars();
  static TypeKind KindOf(ast::TypeDefinitionKind kind);
  static std::string_view KindWord(TypeKind kind);
  void Collect(const Document& doc, bool builtin);
  void ApplyExtensions();
  void SetRoot(ast::OperationType op, const ast::NamedTypeRef& ref);
  void BuildRoots();
  void ApplyScalarHooks();

  // fields.cpp
  void BuildInputValues(std::span<const ast::InputValueDefinition> nodes, std::vector<InputValue>& out,
                        const std::string& owner, bool arguments);
  void BuildMembers();
  void IndexMembers();
  void BuildDirectives();

  // interfaces.cpp
  void AddInterfaces(NamedType* type, const ast::TypeDefinition& node);
  void AddUnionMembers(NamedType* type, const ast::TypeDefinition& node);
  static bool IsSubType(const TypeRef& sub, const TypeRef& super);
  void CheckImplementations();
  void ComputePossibleTypes();
  void CheckImplementationDeprecation();

  // directives.cpp
  Applied CheckDirectives(ast::Directives directives, DirectiveLocation where);
  void ApplyDirectives();

  // input_objects.cpp
  void CheckInputCycles();
  void CheckDefaultCycles();
  void CoerceDefaults();

  const SchemaOptions& options_;
  std::unique_ptr<Schema> schema_;
  std::vector<Error> errors_;
  std::map<std::string, TypeInfo, std::less<>> infos_;
  std::vector<NamedType*> order_;
  std::vector<NamedType*> builtin_scalars_;
  std::vector<NamedType*> introspection_types_;
  std::vector<const ast::TypeDefinition*> extensions_;
  const ast::SchemaDefinition* schema_def_ = nullptr;
  std::vector<const ast::SchemaDefinition*> schema_extensions_;
  std::map<std::string, std::pair<DirectiveDefinition*, const ast::DirectiveDefinition*>, std::less<>>
      directive_nodes_;
  std::vector<DirectiveDefinition*> user_directives_;
  std::vector<DirectiveDefinition*> builtin_directives_;
  std::set<const NamedType*> used_;
  bool current_builtin_ = false;

  struct FieldNode {
    NamedType* type;
    size_t index;
    const ast::FieldDefinition* node;
  };
  struct EnumNode {
    NamedType* type;
    size_t index;
    const ast::EnumValueDefinition* node;
  };
  struct InputNode {
    std::vector<InputValue>* values;
    size_t index;
    const ast::InputValueDefinition* node;
    std::string label;
  };
  std::vector<FieldNode> field_nodes_;
  std::vector<EnumNode> enum_nodes_;
  std::vector<InputNode> input_nodes_;
};

}  // namespace graphql
