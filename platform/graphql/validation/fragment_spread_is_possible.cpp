// Fragment Spread Is Possible: some object type lies both in the fragment's
// type condition and in the type where it is spread.
#include "graphql/validation/rules.h"

namespace graphql::validation {

void FragmentSpreadIsPossible(Context& ctx, const NamedType& parent, const NamedType& fragment_type,
                              std::string_view fragment_name, Location where) {
  if (TypesOverlap(parent, fragment_type)) return;
  // An interface can always be spread within an interface it implements.
  if (fragment_type.kind == TypeKind::kInterface && fragment_type.Implements(&parent)) return;
  std::string subject =
      fragment_name.empty() ? "Fragment" : "Fragment \"" + std::string(fragment_name) + "\"";
  ctx.Report(subject + " cannot be spread here as objects of type \"" + parent.name +
                 "\" can never be of type \"" + fragment_type.name + "\".",
             {where});
}

}  // namespace graphql::validation
