// The GraphQL runtime in one include.
//
//   schema.h      BuildSchema: SDL text -> Schema (custom scalar hooks, Int64Scalar)
//   parser.h      ParseDocument: request text -> shared immutable Document
//   validation.h  Validate: Document x Schema -> errors (cache with the document)
//   execution.h   Service: resolvers bound per type and field; Execute a Request
//   response.h    Response (failure kind, data, errors) and WriteResponse
//   error.h       Error, Location, Failure, the two extension codes
//   introspection.h  kIntrospectionQuery, the query graphical explorers send
//
// A server parses the schema once, binds its resolvers on a Service, keeps
// parsed and validated documents in a cache keyed by query text, and per
// request calls Service::Execute. Response::failure tells the request-level
// failures apart: kSyntax (GRAPHQL_PARSE_FAILED), kValidation (document rules
// and variable values, GRAPHQL_VALIDATION_FAILED), kOperation ("operation %s
// not found"; no code).
#pragma once

#include "graphql/error.h"
#include "graphql/execution.h"
#include "graphql/introspection.h"
#include "graphql/parser.h"
#include "graphql/response.h"
#include "graphql/schema.h"
#include "graphql/validation.h"
