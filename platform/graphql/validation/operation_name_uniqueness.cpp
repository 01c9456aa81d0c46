// Operation Name Uniqueness: no two operations share a name.
#include "graphql/validation/rules.h"

#include <unordered_map>

namespace graphql::validation {

void OperationNameUniqueness(Context& ctx) {
  std::unordered_map<std::string_view, const ast::OperationDefinition*> seen;
  for (const ast::OperationDefinition* op : ctx.document.operations()) {
    if (op->name.empty()) continue;
    auto [it, inserted] = seen.emplace(op->name, op);
    // emplace leaves the map untouched when the name is already there, so each later operation is
    // paired with the first: three operations named A give two errors, both pointing at the first
    // A.
    if (!inserted) {
      ctx.Report("There can be only one operation named \"" + std::string(op->name) + "\".",
                 {it->second->name_loc, op->name_loc});
    }
  }
}

}  // namespace graphql::validation
