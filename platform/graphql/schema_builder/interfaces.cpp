// Interfaces and unions: what a type implements and a union holds, whether an
// implementation matches its interfaces, and the possible types of each.
#include "graphql/schema_builder/builder.h"

#include <string>

namespace graphql {

// The interfaces a type names: known interfaces, not itself, each once.
void SchemaBuilder::AddInterfaces(NamedType* type, const ast::TypeDefinition& node) {
  // Runs once for the definition and once for each extension, adding to the same list. If "type A
  // implements B" is followed by "extend type A implements B", Implements finds B the second time
  // and the repeat is reported. A rejected name leaves type->interfaces unchanged.
  for (const ast::NamedTypeRef& ref : node.interfaces) {
    NamedType* iface = Lookup(ref.name);
    if (!iface) {
      Err("Unknown type \"" + std::string(ref.name) + "\".", {ref.loc});
    } else if (iface->kind != TypeKind::kInterface) {
      Err("Type \"" + type->name + "\" must only implement interface types, it cannot implement \"" +
              iface->name + "\".",
          {ref.loc});
    } else if (iface == type) {
      Err("Type \"" + type->name + "\" cannot implement itself.", {ref.loc});
    } else if (type->Implements(iface)) {
      Err("Type \"" + type->name + "\" can only implement \"" + iface->name + "\" once.", {ref.loc});
    } else {
      type->interfaces.push_back(iface);
      used_.insert(iface);
    }
  }
}

// The members a union names: known object types, each once.
void SchemaBuilder::AddUnionMembers(NamedType* type, const ast::TypeDefinition& node) {
  for (const ast::NamedTypeRef& ref : node.members) {
    NamedType* member = Lookup(ref.name);
    if (!member) {
      Err("Unknown type \"" + std::string(ref.name) + "\".", {ref.loc});
    } else if (member->kind != TypeKind::kObject) {
      Err("Union type \"" + type->name + "\" can only include object types, it cannot include \"" +
              member->name + "\".",
          {ref.loc});
    } else if (type->IsPossibleType(member)) {
      // possible_types serves as both the result and the record of what was seen, so a member
      // repeated in an extension of the union is caught too.
      Err("Union type \"" + type->name + "\" can only include type \"" + member->name + "\" once.",
          {ref.loc});
    } else {
      type->possible_types.push_back(member);
      used_.insert(member);
    }
  }
}

// Tells whether a field of type sub may stand where super is expected, peeling both types one
// layer per call. For sub "[User!]!" and super "[Node]", the outer non-null goes first, then the
// lists, then the inner non-null, which leaves User against Node: true if User implements Node.
bool SchemaBuilder::IsSubType(const TypeRef& sub, const TypeRef& super) {
  if (sub.IsNonNull()) return IsSubType(*sub.of, super.IsNonNull() ? *super.of : super);
  // sub is nullable here, and a nullable type cannot fulfil a non-null promise: "User" does not
  // satisfy "User!".
  if (super.IsNonNull()) return false;
  if (sub.IsList() && super.IsList()) return IsSubType(*sub.of, *super.of);
  if (sub.IsList() || super.IsList()) return false;
  const NamedType* a = sub.named;
  const NamedType* b = super.named;
  // Types are compared by address, which relies on one NamedType object standing for each name.
  if (a == b) return true;
  if (b->kind == TypeKind::kUnion && a->kind == TypeKind::kObject) return b->IsPossibleType(a);
  if (b->kind == TypeKind::kInterface && (a->kind == TypeKind::kObject || a->kind == TypeKind::kInterface)) {
    return a->Implements(b);
  }
  return false;
}

// Compares each type, interfaces included, with every interface it lists. Errors do not stop the
// walk, so one run reports all mismatches. It needs the fields and their arguments complete, but
// not the possible types of interfaces.
void SchemaBuilder::CheckImplementations() {
  for (auto& owned : schema_->types_) {
    NamedType* type = owned.get();
    for (const NamedType* iface : type->interfaces) {
      // Interfaces of interfaces have to be listed in full: if B implements C, a type naming B
      // must name C as well. When A and B implement each other, the circular error is reported
      // once for A and once for B.
      for (const NamedType* inherited : iface->interfaces) {
        if (inherited == type) {
          Err("Type \"" + type->name + "\" cannot implement \"" + iface->name +
                  "\" because it would create a circular reference.",
              {type->loc});
        } else if (!type->Implements(inherited)) {
          Err("Type \"" + type->name + "\" must implement \"" + inherited->name +
                  "\" because it is implemented by \"" + iface->name + "\".",
              {type->loc});
        }
      }
      for (const FieldDefinition& expected : iface->fields) {
        const FieldDefinition* field = nullptr;
        for (const FieldDefinition& f : type->fields) {
          if (f.name == expected.name) field = &f;
        }
        std::string iface_field = iface->name + "." + expected.name;
        if (!field) {
          Err("Interface field \"" + iface_field + "\" expected but \"" + type->name +
                  "\" does not provide it.",
              {expected.loc, type->loc});
          continue;
        }
        std::string own = type->name + "." + field->name;
        // A field may narrow the interface's type, hence IsSubType. Types that did not resolve are
        // null and are left out of the comparison.
        if (field->type && expected.type && !IsSubType(*field->type, *expected.type)) {
          Err("Interface field \"" + iface_field + "\" expects type \"" + expected.type->ToString() +
                  "\" but \"" + own + "\" is type \"" + field->type->ToString() + "\".",
              {expected.loc, field->loc});
        }
        for (const InputValue& arg : expected.arguments) {
          const InputValue* mine = field->FindArgument(arg.name);
          if (!mine) {
            Err("Interface field argument \"" + iface_field + "(" + arg.name + ":)\" expected but \"" + own +
                    "\" does not provide it.",
                {arg.loc, field->loc});
          } else if (arg.type && mine->type && !SameType(*arg.type, *mine->type)) {
            Err("Interface field argument \"" + iface_field + "(" + arg.name + ":)\" expects type \"" +
                    arg.type->ToString() + "\" but \"" + own + "(" + arg.name + ":)\" is type \"" +
                    mine->type->ToString() + "\".",
                {arg.loc, mine->loc});
          }
        }
        for (const InputValue& arg : field->arguments) {
          // A query written against the interface cannot supply an argument the interface lacks,
          // so an extra one must be optional. "limit: Int!" is rejected, while "limit: Int" and
          // "limit: Int! = 10" pass.
          if (!expected.FindArgument(arg.name) && arg.type && arg.type->IsNonNull() && !arg.has_default) {
            Err("Field \"" + own + "\" includes required argument \"" + arg.name +
                    "\" that is missing from the interface field \"" + iface_field + "\".",
                {arg.loc, expected.loc});
          }
        }
      }
    }
  }
}

// Adds each object type to the interfaces it lists, in the order of order_. Inherited interfaces
// need no extra walk, because CheckImplementations demands that they be listed directly. Run it
// once: nothing here tests for entries already present, so a second run would double them.
void SchemaBuilder::ComputePossibleTypes() {
  for (NamedType* type : order_) {
    if (type->kind != TypeKind::kObject) continue;
    for (const NamedType* iface : type->interfaces)
      const_cast<NamedType*>(iface)->possible_types.push_back(type);
  }
}

// A field the interface does not deprecate stays undeprecated where it is
// implemented (directives are known only now).
void SchemaBuilder::CheckImplementationDeprecation() {
  for (auto& owned : schema_->types_) {
    const NamedType* type = owned.get();
    for (const NamedType* iface : type->interfaces) {
      for (const FieldDefinition& expected : iface->fields) {
        // The field can be missing here, since CheckImplementations reports that and the build
        // goes on. Just the fields are compared, not their arguments.
        const FieldDefinition* field = type->FindField(expected.name);
        if (field && field->deprecation_reason && !expected.deprecation_reason) {
          Err("Interface field \"" + iface->name + "." + expected.name + "\" is not deprecated, so \"" +
                  type->name + "." + field->name + "\" must not be deprecated.",
              {field->loc});
        }
      }
    }
  }
}

}  // namespace graphql
