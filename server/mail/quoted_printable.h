// Quoted-printable body encoding (RFC 2045, section 6.7) in text mode, as the
// mails of this system carry their HTML bodies.
#pragma once

#include <string>
#include <string_view>

namespace keyvane::mail {

// Encodes `body`:
//  - "!" to "~" are copied, except "=";
//  - space and tab are copied, except as the last character of a line or of
//    the body, where they become =20 and =09;
//  - each line break of the body (LF, CR or CR LF) becomes CR LF;
//  - every other byte ("=" and each byte of a multi-byte UTF-8 character
//    included) becomes "=" and two upper-case hexadecimal digits;
//  - no output line passes 76 characters: a soft break ("=" CR LF) goes in
//    before a character that would be the 76th, and an encoded triple that
//    would pass the 75th column moves whole to the next line.
// Nothing is appended at the end. Cannot fail; safe for concurrent use.
std::string EncodeQuotedPrintable(std::string_view body);

}  // namespace keyvane::mail
