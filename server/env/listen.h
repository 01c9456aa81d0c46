// What depends on the port the server listens on, once it is known: with
// PORT=0 the system picks a free one, and whoever started the server learns it
// from the start-up line or from PORT_FILE.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace keyvane::env {

// `url` with the port `port` in place of an explicit port 0 in its authority
// ("http://127.0.0.1:0/x" -> "http://127.0.0.1:8123/x"); any other URL as it is.
std::string WithBoundPort(std::string_view url, std::uint16_t port);

// Writes `port` in decimal and a newline to `path`, atomically: a reader sees
// either no file or the whole number (written beside it, then renamed).
// Errors: the file system's, naming the path.
base::Status WritePortFile(const std::string& path, std::uint16_t port);

}  // namespace keyvane::env
