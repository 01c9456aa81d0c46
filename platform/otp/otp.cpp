#include "otp/otp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <qrencode.h>

#include <cerrno>
#include <memory>
#include <span>

#include "base/codec.h"
#include "base/crypto.h"

namespace otp {
namespace {

constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr int kMaxWindow = 10;

bool ValidDigits(const Params& p) { return p.digits >= 6 && p.digits <= 8; }

const EVP_MD* Digest(Algorithm a) {
  switch (a) {
    case Algorithm::kSha256: return EVP_sha256();
    case Algorithm::kSha512: return EVP_sha512();
    case Algorithm::kSha1: break;
  }
  return EVP_sha1();
}

int Base32Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

base::Result<std::string> GenerateSecret(std::size_t bytes) {
  std::string secret(bytes < 16 ? 16 : bytes, '\0');
  if (!base::RandomBytes(std::span(reinterpret_cast<unsigned char*>(secret.data()), secret.size()))) {
    return base::Fail("otp: no random bytes", base::ErrorCode::kInternal);
  }
  return secret;
}

std::string Base32Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32[(buffer >> bits) & 31];
    }
  }
  if (bits > 0) out += kBase32[(buffer << (5 - bits)) & 31];
  return out;
}

std::optional<std::string> Base32Decode(std::string_view text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  std::size_t symbols = 0, padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '-') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int v = Base32Value(c);
    if (v < 0 || padding > 0) return std::nullopt;
    buffer = (buffer << 5) | static_cast<unsigned>(v);
    bits += 5;
    ++symbols;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  // A final group of 8 symbols ends after 2, 4, 5 or 7 of them; padding fills it exactly.
  const std::size_t tail = symbols % 8;
  if (tail == 1 || tail == 3 || tail == 6) return std::nullopt;
  if (padding > 0 && (tail == 0 || tail + padding != 8)) return std::nullopt;
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string Hotp(std::string_view key, std::uint64_t counter, const Params& params) {
  if (!ValidDigits(params)) return "";
  unsigned char message[8];
  for (int i = 7; i >= 0; --i, counter >>= 8) message[i] = static_cast<unsigned char>(counter & 0xff);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  // An empty key is still a key: never hand OpenSSL a null pointer for it.
  const char* key_bytes = key.empty() ? "" : key.data();
  if (HMAC(Digest(params.algorithm), key_bytes, static_cast<int>(key.size()), message, sizeof message, mac,
           &mac_size) == nullptr) {
    return "";
  }
  // Dynamic truncation (RFC 4226 section 5.3).
  const unsigned offset = mac[mac_size - 1] & 0x0f;
  const std::uint32_t binary = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                               (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                               (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  std::uint32_t modulus = 1;
  for (int i = 0; i < params.digits; ++i) modulus *= 10;
  std::string code(static_cast<std::size_t>(params.digits), '0');
  std::uint32_t value = binary % modulus;
  for (auto it = code.rbegin(); it != code.rend(); ++it, value /= 10)
    *it = static_cast<char>('0' + value % 10);
  return code;
}

std::optional<std::uint64_t> StepAt(std::int64_t unix_seconds, const Params& params) {
  if (unix_seconds < 0 || params.period < 1) return std::nullopt;
  return static_cast<std::uint64_t>(unix_seconds) / static_cast<std::uint64_t>(params.period);
}

std::string Totp(std::string_view key, std::int64_t unix_seconds, const Params& params) {
  const auto step = StepAt(unix_seconds, params);
  return step ? Hotp(key, *step, params) : "";
}

std::optional<std::uint64_t> Verify(std::string_view key, std::string_view code, std::int64_t now,
                                    std::optional<std::uint64_t> last_used_step, const Params& params,
                                    int window) {
  const auto current = StepAt(now, params);
  if (!current || !ValidDigits(params) || window < 0 || window > kMaxWindow) return std::nullopt;
  if (code.size() != static_cast<std::size_t>(params.digits)) return std::nullopt;
  for (char c : code) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const std::uint64_t w = static_cast<std::uint64_t>(window);
  const std::uint64_t first = *current > w ? *current - w : 0;
  std::optional<std::uint64_t> matched;
  for (std::uint64_t step = first; step <= *current + w; ++step) {
    const bool equal = base::ConstantTimeEqual(Hotp(key, step, params), code);
    const bool fresh = !last_used_step || step > *last_used_step;
    if (equal && fresh && !matched) matched = step;
  }
  return matched;
}

std::string_view AlgorithmName(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::kSha256: return "SHA256";
    case Algorithm::kSha512: return "SHA512";
    case Algorithm::kSha1: break;
  }
  return "SHA1";
}

std::string TotpUri(std::string_view issuer, std::string_view account, std::string_view secret,
                    const Params& params) {
  std::string uri = "otpauth://totp/";
  if (!issuer.empty()) {
    base::AppendPercentEncoded(uri, issuer);
    uri += ':';
  }
  base::AppendPercentEncoded(uri, account);
  uri += "?secret=" + Base32Encode(secret);
  if (!issuer.empty()) {
    uri += "&issuer=";
    base::AppendPercentEncoded(uri, issuer);
  }
  uri += "&algorithm=";
  uri += AlgorithmName(params.algorithm);
  uri += "&digits=" + std::to_string(params.digits) + "&period=" + std::to_string(params.period);
  return uri;
}

base::Result<std::string> QrSvg(std::string_view text) {
  // QRcode_encodeData takes the bytes with their length: a NUL inside the text is kept.
  errno = 0;
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!qr) {
    if (errno == ERANGE)
      return base::Fail("otp: text too long for a QR code", base::ErrorCode::kInvalidArgument);
    return base::Fail("otp: QR encoding failed", base::ErrorCode::kInternal);
  }
  constexpr int kQuiet = 4;
  const int width = qr->width;
  const int size = width + 2 * kQuiet;
  std::string path;
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width;) {
      if ((qr->data[y * width + x] & 1) == 0) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < width && (qr->data[y * width + x + run] & 1) != 0) ++run;
      path += "M" + std::to_string(x + kQuiet) + " " + std::to_string(y + kQuiet) + "h" +
              std::to_string(run) + "v1h-" + std::to_string(run) + "z";
      x += run;
    }
  }
  const std::string n = std::to_string(size);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + n + " " + n +
         "\" shape-rendering=\"crispEdges\"><rect width=\"" + n + "\" height=\"" + n +
         "\" fill=\"#fff\"/><path d=\"" + path + "\" fill=\"#000\"/></svg>";
}

}  // namespace otp
