// The text codecs of the tree, written once: percent-encoding (RFC 3986 and
// application/x-www-form-urlencoded) and base64 (RFC 4648, standard and URL
// alphabets). Pure functions; safe for concurrent use. Each caller keeps its
// own error texts: a decoder says only whether the input was well formed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// What "+" means: itself (URLs, paths, connection strings), or a blank (query
// strings and form bodies, where an encoder also writes a blank as "+").
enum class PlusIs { kPlus, kSpace };

// Decodes %XX escapes (hex digits in either case). nullopt when a "%" is not
// followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view text, PlusIs plus = PlusIs::kPlus);

// Like PercentDecode, but a "%" not followed by two hex digits stays as it is
// (how form bodies and query strings are read).
std::string PercentDecodeLenient(std::string_view text, PlusIs plus = PlusIs::kPlus);

// Letters, digits and "-_.~" stay; every other byte becomes %XX (upper-case
// hex), but a blank becomes "+" when `plus` is kSpace.
std::string PercentEncode(std::string_view text, PlusIs plus = PlusIs::kPlus);
// PercentEncode's text appended to `out`.
void AppendPercentEncoded(std::string& out, std::string_view text, PlusIs plus = PlusIs::kPlus);

// The raw (still encoded) name/value pairs of a query string or form body
// ("a=1&b=x+y&c"): pairs are separated by "&", name and value by the first
// "="; empty pairs are skipped and a pair without "=" has an empty value.
// The views point into `query`.
std::vector<std::pair<std::string_view, std::string_view>> SplitQuery(std::string_view query);

// Standard base64 (section 4: "+" and "/"), padded with "=".
std::string Base64Encode(std::string_view bytes);

// Decodes standard base64 padded with "=" to a whole number of four-character
// groups. Line breaks (CR, LF) are skipped wherever they stand, as MIME
// encoders insert them. nullopt for any other character outside the alphabet
// (a blank, "-", "_"), for missing or misplaced padding, and for a trailing
// partial group. The unused low bits of a final group are not checked.
std::optional<std::string> Base64Decode(std::string_view text);

// Base64url (section 5: "-" and "_") without padding, as JWS segments use it.
std::string Base64UrlEncode(std::string_view bytes);
// The same written into `out`, which has room for Base64UrlEncodedSize(bytes.size())
// characters; gives the number written.
std::size_t Base64UrlEncodeInto(std::string_view bytes, char* out);
constexpr std::size_t Base64UrlEncodedSize(std::size_t n) { return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1); }

// Decodes base64url; up to two trailing "=" are accepted and dropped. nullopt
// on any other character outside the alphabet and on a length that leaves one
// character over. The unused low bits of a final group are not checked.
std::optional<std::string> Base64UrlDecode(std::string_view text);

}  // namespace base
