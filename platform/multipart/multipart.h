// A parser of multipart/form-data bodies (RFC 7578): the form fields and files
// of an HTML form or of a GraphQL multipart request.
//
//   auto boundary = multipart::BoundaryOf(request.headers.Get("Content-Type"));
//   auto parts = multipart::Parse(request.body, *boundary);
//
// The whole body is in memory already (the HTTP layer bounds its size); parts
// refer to it by copy. Stateless and safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace multipart {

struct Part {
  std::string name;      // the form field's name
  std::string filename;  // set for file parts
  bool has_filename = false;
  std::string content_type;  // the part's Content-Type, empty when not given
  std::string body;
};

// The boundary parameter of a multipart/form-data Content-Type value. Fails
// when the media type is another one or the boundary is missing or invalid.
base::Result<std::string> BoundaryOf(std::string_view content_type);

// The parts of `body`, in order. Fails on a body that does not start with the
// boundary, a part without a Content-Disposition form-data name, or a missing
// final boundary; and, with ErrorCode::kTooLarge, as soon as it finds more
// than `max_parts` parts (nothing past them is copied).
base::Result<std::vector<Part>> Parse(std::string_view body, std::string_view boundary,
                                      std::size_t max_parts = SIZE_MAX);

}  // namespace multipart
