// Values of Correct Type: a literal can be coerced to the type expected where
// it stands. The walk descends into lists and input objects; this rule judges
// one position: null for non-null types, the kind of literal, and leaf values
// (through the same coercion execution uses, custom scalar hooks included).
// A leaf type's refusal is reported in the type's own words.
#include "graphql/validation/rules.h"

#include "graphql/values.h"

namespace graphql::validation {
namespace {

bool HasVariables(const ast::Value& value) {
  switch (value.kind) {
    case ast::ValueKind::kVariable: return true;
    case ast::ValueKind::kList:
      for (const ast::Value* item : value.items) {
        if (HasVariables(*item)) return true;
      }
      return false;
    case ast::ValueKind::kObject:
      for (const ast::ObjectField& field : value.fields) {
        if (HasVariables(*field.value)) return true;
      }
      return false;
    default: return false;
  }
}

}  // namespace

void ValuesOfCorrectType(Context& ctx, const ast::Value& value, const TypeRef& type) {
  using K = ast::ValueKind;
  if (value.kind == K::kNull) {
    if (type.IsNonNull()) {
      ctx.Report("Expected value of type \"" + type.ToString() + "\", found null.", {value.loc});
    }
    return;
  }
  const TypeRef& t = type.Nullable();
  if (t.IsList()) return;  // items are judged one by one
  const NamedType& named = *t.named;
  // A list where no list is expected stands for its items: the type named is
  // the item's, without non-null, as other implementations name it.
  const TypeRef& named_type = value.kind == K::kList ? t : type;
  auto mismatch = [&](std::string why) {
    ctx.Report("Expected value of type \"" + named_type.ToString() + "\", found " + PrintValue(value) +
                   (why.empty() ? "." : "; " + why),
               {value.loc});
  };
  if (named.kind == TypeKind::kInputObject) {
    if (value.kind != K::kObject) mismatch("");
    return;
  }
  if (!named.IsLeaf()) return;  // not an input type: reported where the type is declared
  bool custom = named.kind == TypeKind::kScalar && !named.builtin;
  if (custom && HasVariables(value)) return;  // judged at execution, with the variables' values
  boost::json::value out;
  std::string error;
  if (!CoerceLeafLiteral(value, named, nullptr, &out, &error)) {
    if (custom) {
      mismatch(error);
    } else {
      ctx.Report(error, {value.loc});
    }
  }
}

}  // namespace graphql::validation
