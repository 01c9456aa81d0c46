// Parsing GraphQL documents.
//
// ParseDocument accepts the whole language: executable definitions and the
// type system definitions and extensions. It refuses, with a syntax error,
// every text the grammar does not describe, and documents nested deeper than
// kMaxNestingDepth levels (selection sets, list and object values, list
// types), so that deeply nested input cannot exhaust the stack. Parsing stops
// after options.max_tokens tokens (the end of the text not counted) with
// "Syntax Error: Document contains more than N tokens. Parsing aborted.", so
// that the work and memory of one document stay bounded.
//
// Thread safety: a pure function; the returned document is immutable and may
// be shared (and cached) across threads.
#pragma once

#include "graphql/ast.h"
#include "graphql/error.h"

#include <cstddef>
#include <expected>
#include <string>

namespace graphql {

inline constexpr int kMaxNestingDepth = 256;

struct ParseOptions {
  size_t max_tokens = 15000;  // 0: no limit (trusted text, such as a schema)
};

// On success the parsed document, which owns `source`. On failure one error:
// "Syntax Error: ..." with the location of the offending token and the
// extension code GRAPHQL_PARSE_FAILED.
std::expected<DocumentPtr, Error> ParseDocument(std::string source, const ParseOptions& options = {});

}  // namespace graphql
