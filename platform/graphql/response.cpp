/*
 * Turns the outcome of a request into JSON text. WriteResponse reserves a string by
 * ResponseSizeHint and passes it to AppendResponse, which writes errors and data straight into it
 * without building a JSON object around them. FailedResponse makes the response that has errors
 * and no data.
 */
#include "graphql/response.h"

#include <algorithm>

#include "graphql/json_writer.h"

namespace graphql {

Response FailedResponse(Failure failure, std::vector<Error> errors) {
  Response r;
  r.failure = failure;
  r.errors = std::move(errors);
  return r;
}

void AppendResponse(std::string& out, const Response& response) {
  out += '{';
  if (!response.errors.empty()) {
    out += "\"errors\":[";
    bool first = true;
    for (const Error& error : response.errors) {
      if (!first) out += ',';
      first = false;
      out += "{\"message\":";
      AppendJsonString(out, error.message);
      if (!error.locations.empty()) {
        out += ",\"locations\":[";
        bool first_loc = true;
        for (const Location& loc : error.locations) {
          if (!first_loc) out += ',';
          first_loc = false;
          out += "{\"line\":" + std::to_string(loc.line) + ",\"column\":" + std::to_string(loc.column) + "}";
        }
        out += ']';
      }
      if (!error.path.empty()) {
        out += ",\"path\":";
        AppendJson(out, error.path);
      }
      if (!error.extensions.empty()) {
        out += ",\"extensions\":";
        AppendJson(out, error.extensions);
      }
      out += '}';
    }
    out += ']';
  }
  // Tests whether data is present, not whether it is null: a present null is written as
  // "data":null.
  if (response.data) {
    if (!response.errors.empty()) out += ',';
    out += "\"data\":";
    AppendJson(out, *response.data);
  }
  out += '}';
}

std::size_t ResponseSizeHint(const Response& response) {
  // An estimate, not a limit: paths, locations and escapes are not counted, and the string grows
  // if needed. With 2000 counted bytes and one 10-byte message it is 32 + 2000 + 96 + 10 = 2138.
  std::size_t size = 32 + response.data_bytes;
  for (const Error& error : response.errors) size += 96 + error.message.size();
  return size;
}

std::string WriteResponse(const Response& response) {
  std::string out;
  out.reserve(std::max<std::size_t>(1024, ResponseSizeHint(response)));
  AppendResponse(out, response);
  return out;
}

}  // namespace graphql
