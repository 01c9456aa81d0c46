// The result of a request and its JSON form.
#pragma once

#include "graphql/error.h"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace graphql {

struct Response {
  Failure failure = Failure::kNone;
  // Absent when the request failed before execution (`failure` is set); a
  // transport that always answers with "data" may set it to null.
  std::optional<boost::json::value> data;
  std::vector<Error> errors;
};

// A response holding one request error (syntax, validation, operation).
Response FailedResponse(Failure failure, std::vector<Error> errors);

// {"errors":[...],"data":...}: "errors" only when there are errors, and
// before "data"; "data" only when present.
std::string WriteResponse(const Response& response);
void AppendResponse(std::string& out, const Response& response);

}  // namespace graphql
