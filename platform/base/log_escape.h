// Escaping of values from outside (paths, addresses, headers, OAuth states,
// error texts that quote them) before they go into a log line, so that a
// value cannot end the line and forge one of its own, nor carry terminal
// control sequences: "\n", "\r" and "\t" are written as those two characters,
// every other byte below 0x20 and 0x7f as "\xNN" (lower-case hex). Every other
// byte, UTF-8 included, stays as it is.
//
// Stateless; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string EscapeControlCharacters(std::string_view value);
// The same, appended to `out`.
void AppendEscapedControlCharacters(std::string& out, std::string_view value);

}  // namespace base
