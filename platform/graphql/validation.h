// Validation of executable documents against a schema: every rule of the
// Validation section of the GraphQL specification (October 2021 edition), one
// small unit per rule under validation/.
//
// Validate returns the list of errors (empty when the document is valid), in
// document order, each with the locations of the nodes involved and the
// extension code GRAPHQL_VALIDATION_FAILED. Besides the specified rules it
// refuses documents whose selections, counted through fragment spreads, nest
// deeper than kMaxNestingDepth levels, so that neither validation nor
// execution can exhaust the stack; that check runs first and alone.
//
// A document that validated once against a schema stays valid for it, so the
// result may be cached with the parsed document. Thread safety: a pure
// function of its arguments.
#pragma once

#include "graphql/ast.h"
#include "graphql/error.h"
#include "graphql/schema.h"

#include <vector>

namespace graphql {

std::vector<Error> Validate(const Schema& schema, const Document& document);

}  // namespace graphql
