// Fragments On Composite Types: fragments apply to objects, interfaces and
// unions only.
#include "graphql/validation/rules.h"

namespace graphql::validation {

bool FragmentsOnCompositeTypes(Context& ctx, const NamedType& type, std::string_view fragment_name,
                               Location where) {
  if (type.IsComposite()) return true;
  std::string subject =
      fragment_name.empty() ? "Fragment" : "Fragment \"" + std::string(fragment_name) + "\"";
  ctx.Report(subject + " cannot condition on non composite type \"" + type.name + "\".", {where});
  return false;
}

}  // namespace graphql::validation
