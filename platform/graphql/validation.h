// Validation of executable documents against a schema: every rule of the
// Validation section of the GraphQL specification (September 2025 edition), one
// small unit per rule under validation/, with the messages and locations
// graphql-js gives (where the edition and graphql-js differ, the edition's rule).
//
// Validate returns the list of errors (empty when the document is valid), in
// document order, each with the locations of the nodes involved and the
// extension code GRAPHQL_VALIDATION_FAILED. Besides the specified rules it
// bounds the work one document can ask for (ValidationOptions):
//   - selections nested deeper than kMaxNestingDepth levels, counted through
//     fragment spreads, are refused, so that neither validation nor
//     execution can exhaust the stack;
//   - an operation (or an unused fragment) with more than max_selections
//     field selections, every fragment spread counted as the fields it
//     brings in, is refused with "query is too complex: more than N field
//     selections";
// these two run first and alone. Then
//   - after max_errors errors, validation stops with one more error, "Too many
//     validation errors, error limit reached. Validation aborted.";
//   - an operation selecting more of the root fields of a RootFieldLimit than
//     it allows (counted by response key, through fragments) is refused with
//     the limit's message.
//
// A document that validated once against a schema stays valid for it, so the
// result may be cached with the parsed document. Thread safety: a pure
// function of its arguments.
#pragma once

#include "graphql/ast.h"
#include "graphql/error.h"
#include "graphql/schema.h"

#include <cstddef>
#include <string>
#include <vector>

namespace graphql {

// At most `max` of the root fields named in `fields` per operation (on any
// root type), such as fields that are expensive to run.
struct RootFieldLimit {
  std::vector<std::string> fields;
  std::size_t max = 1;
  std::string message;
};

struct ValidationOptions {
  std::size_t max_errors = 100;       // 0: no limit
  std::size_t max_selections = 2000;  // 0: no limit
  std::vector<RootFieldLimit> root_field_limits;
};

std::vector<Error> Validate(const Schema& schema, const Document& document,
                            const ValidationOptions& options = {});

}  // namespace graphql
