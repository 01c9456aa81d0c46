// The head of an answer as it goes on the wire: status line and header
// fields, written into a buffer the connection keeps from one answer to the
// next.
#pragma once

#include <string>
#include <string_view>

#include "http/context.h"

namespace http {

// The Date header's text for now (computed once a second per thread).
std::string_view HttpDateNow();

// Whether an answer of `status` has no body (1xx, 204, 304).
inline bool Bodiless(int status) { return status < 200 || status == 204 || status == 304; }

// Writes the status line and header fields of an answer to `req` into
// `head`, which is cleared first: the handlers' fields in their order, then
// Date (unless set), the body's length (unless there is no body to tell of),
// and Connection where the default of the version does not hold. A
// handler's own Content-Length counts only for HEAD; its Connection gives
// way to the engine's, which `keep_alive` decides.
void WriteHead(std::string& head, const Request& req, const Response& out, bool keep_alive);

}  // namespace http
