// Escaping of values from outside (paths, addresses, headers, OAuth states,
// error texts that quote them) before they go into a log line, so that a
// value cannot end the line and forge one of its own, nor carry terminal
// control sequences. One escaper, in the form the place in the line needs:
//
//   kControl  "\n", "\r" and "\t" are written as those two characters, every
//             other byte below 0x20 and 0x7f as "\xNN" (lower-case hex).
//             Every other byte, UTF-8 included, stays as it is.
//   kQuoted   kControl, and '"' and '\' get a backslash: the text between
//             the quotes of a field of a text log line.
//   kJson     the inside of a JSON string: '"', '\', "\n", "\r", "\t" with a
//             backslash, the other control bytes as "\u00NN"; a byte that
//             begins no well-formed UTF-8 sequence becomes U+FFFD, so the
//             line stays valid JSON.
//
// Stateless; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace base {

enum class LogEscape { kControl, kQuoted, kJson };

// Appends `value` to `out`, escaped in `form`.
void AppendLogEscaped(std::string& out, std::string_view value, LogEscape form);
std::string LogEscaped(std::string_view value, LogEscape form);

}  // namespace base
