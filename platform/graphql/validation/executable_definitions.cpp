// Executable Definitions: a document for execution holds only operations and
// fragments.
#include "graphql/validation/rules.h"

namespace graphql::validation {

void ExecutableDefinitions(Context& ctx) {
  for (const ast::Definition& def : ctx.document.definitions()) {
    switch (def.kind) {
      case ast::Definition::kOperation:
      case ast::Definition::kFragment: break;
      // The words graphql-js uses: a schema extension is "the schema
      // definition" too, and a directive is named without its "@".
      case ast::Definition::kSchema: ctx.Report("The schema definition is not executable.", {def.loc}); break;
      case ast::Definition::kType:
        ctx.Report("The \"" + std::string(def.type().name) + "\" definition is not executable.", {def.loc});
        break;
      case ast::Definition::kDirective:
        ctx.Report("The \"" + std::string(def.directive().name) + "\" definition is not executable.",
                   {def.loc});
        break;
    }
  }
}

}  // namespace graphql::validation
