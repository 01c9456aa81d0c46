// One-time passwords as authenticator apps compute them: HOTP (RFC 4226) and
// TOTP (RFC 6238) over HMAC-SHA-1 (what every app reads), SHA-256 or SHA-512;
// the base32 text of secrets (RFC 4648 section 6); the otpauth:// URI apps
// scan; and that URI as a QR code in SVG.
//
// Every function is pure or reads only the system's random generator; all are
// safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace otp {

enum class Algorithm { kSha1, kSha256, kSha512 };

struct Params {
  Algorithm algorithm = Algorithm::kSha1;
  int digits = 6;   // 6 to 8
  int period = 30;  // seconds per time step, at least 1
};

// A new random secret of `bytes` bytes, as raw bytes (fewer than 16 are
// raised to 16; 20 is the length of an HMAC-SHA-1 key). Error "otp: no random bytes" (kInternal)
// when the system's generator fails.
base::Result<std::string> GenerateSecret(std::size_t bytes = 20);

// Base32 (RFC 4648 section 6: A-Z, 2-7), upper case, without "=" padding: the
// form otpauth:// URIs carry.
std::string Base32Encode(std::string_view bytes);

// Decodes base32 as people type it: either case; blanks, tabs and "-" anywhere
// are skipped; "=" padding is accepted only at the end and only up to a whole
// group of 8. nullopt for any other character, a length no encoder writes (1,
// 3 or 6 characters over a group), and unused trailing bits that are not zero.
std::optional<std::string> Base32Decode(std::string_view text);

// The HOTP value of `counter` under `key`: `params.digits` decimal digits, with
// leading zeros; "" for digits outside 6 to 8. `params.period` is not used.
std::string Hotp(std::string_view key, std::uint64_t counter, const Params& params = {});

// The time step of `unix_seconds`: floor(t / period), counted from the epoch.
// nullopt before the epoch and for a period below 1.
std::optional<std::uint64_t> StepAt(std::int64_t unix_seconds, const Params& params = {});

// The TOTP value at `unix_seconds` (Hotp of StepAt); "" before the epoch.
std::string Totp(std::string_view key, std::int64_t unix_seconds, const Params& params = {});

// Checks `code` against the steps from StepAt(now) - window to StepAt(now) +
// window and answers the step it matched. A step at or below `last_used_step`
// (the step the caller recorded at the last accepted code) is never matched,
// so a code is accepted once, and no code of an earlier step after it. The
// caller stores the answer as the new last used step. nullopt when `code` is
// not exactly `params.digits` ASCII digits, when no allowed step matches,
// before the epoch, and for a window outside 0 to 10. Codes are compared in
// constant time, and every step of the window is computed whatever matches.
std::optional<std::uint64_t> Verify(std::string_view key, std::string_view code, std::int64_t now,
                                    std::optional<std::uint64_t> last_used_step, const Params& params = {},
                                    int window = 1);

// The name of `algorithm` in URIs: "SHA1", "SHA256", "SHA512".
std::string_view AlgorithmName(Algorithm algorithm);

// The key URI apps scan:
//   otpauth://totp/<issuer>:<account>?secret=<base32>&issuer=<issuer>&algorithm=SHA1&digits=6&period=30
// The issuer and the account are percent-encoded (RFC 3986 unreserved bytes
// stay, a blank is %20, ":" and "@" are escaped); with an empty issuer the
// label is the account alone and there is no issuer parameter. `secret` is the
// raw key; the URI carries it in base32 without padding.
std::string TotpUri(std::string_view issuer, std::string_view account, std::string_view secret,
                    const Params& params = {});

// `text` as a QR code (byte mode, error correction level M, the smallest
// version that holds it) in SVG: a white square with a quiet zone of four
// modules and one black path of the dark modules, its viewBox in modules, so
// that it scales to any size. Error "otp: text too long for a QR code"
// (kInvalidArgument) when no version holds it, "otp: QR encoding failed"
// (kInternal) otherwise.
base::Result<std::string> QrSvg(std::string_view text);

}  // namespace otp
