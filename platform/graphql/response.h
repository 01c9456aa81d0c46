// The result of a request and its JSON form.
#pragma once

#include "graphql/error.h"

#include <boost/json/value.hpp>

#include <cstddef>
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
  // The bytes of data's JSON text as the response budget counted them (0 when
  // not counted): how much room a writer reserves for the answer.
  std::size_t data_bytes = 0;
};

// A response holding one request error (syntax, validation, operation).
Response FailedResponse(Failure failure, std::vector<Error> errors);

// {"errors":[...],"data":...}: "errors" only when there are errors, and
// before "data"; "data" only when present.
std::string WriteResponse(const Response& response);
void AppendResponse(std::string& out, const Response& response);
// Room for the JSON text of `response`, from its counted data and its errors.
std::size_t ResponseSizeHint(const Response& response);

}  // namespace graphql
