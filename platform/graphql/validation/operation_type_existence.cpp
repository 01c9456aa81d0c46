// Operation Type Existence: the schema has the root operation type of every
// operation of the document.
#include "graphql/validation/rules.h"

namespace graphql::validation {

void OperationTypeExistence(Context& ctx, const ast::OperationDefinition& operation) {
  ctx.Report("The " + std::string(ast::OperationTypeName(operation.operation)) +
                 " operation is not supported by the schema.",
             {operation.loc});
}

}  // namespace graphql::validation
