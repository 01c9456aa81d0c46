// Parsing GraphQL documents.
//
// ParseDocument accepts the whole language: executable definitions and the
// type system definitions and extensions. It refuses, with a syntax error,
// every text the grammar does not describe, and documents nested deeper than
// kMaxNestingDepth levels (selection sets, list and object values, list
// types), so that deeply nested input cannot exhaust the stack.
//
// Thread safety: a pure function; the returned document is immutable and may
// be shared (and cached) across threads.
#pragma once

#include "graphql/ast.h"
#include "graphql/error.h"

#include <expected>
#include <string>

namespace graphql {

inline constexpr int kMaxNestingDepth = 256;

// On success the parsed document, which owns `source`. On failure one error:
// "Syntax Error: ..." with the location of the offending token and the
// extension code GRAPHQL_PARSE_FAILED.
std::expected<DocumentPtr, Error> ParseDocument(std::string source);

}  // namespace graphql
