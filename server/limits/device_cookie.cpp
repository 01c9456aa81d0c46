/*
 * Makes and checks a signed cookie value that ties a browser to an account. The making side signs
 * the issue time, a random nonce and the address; the checking side splits the value, tests its
 * time and nonce length, and recomputes the signature before it returns the nonce. No cookie is
 * stored here, so a change to the key label or the signed text voids those already handed out.
 */
#include "server/limits/device_cookie.h"

#include <array>
#include <charconv>
#include <mutex>

#include "base/codec.h"
#include "base/crypto.h"
#include "http/context.h"
#include "server/constants/constants.h"

namespace keyvane::limits {
namespace {

constexpr std::size_t kNonceBytes = 16;
constexpr std::string_view kKeyLabel = "keyvane device cookie key";

// Changes ASCII letters only, whatever the locale; other bytes, such as those of UTF-8, stay as
// they are.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// A key of its own, so that a device MAC can never stand for a token
// signature: from JWT_SECRET, or, where tokens are signed with a key pair and
// there is none, from the administrator's secret, which every server has.
std::string Key() {
  const std::string& secret = constants::JWT_SECRET.empty() ? constants::ADMIN_SECRET : constants::JWT_SECRET;
  // A key made from an empty secret could be computed by anyone, so both callers take "" as a
  // reason to stop.
  if (secret.empty()) return "";
  return base::HmacSha256(secret, kKeyLabel);
}

std::string Mac(const std::string& key, std::string_view issued, std::string_view nonce,
                std::string_view email) {
  // The line breaks keep the fields apart: without them "12" and "3" would sign the same text as
  // "1" and "23".
  std::string data = "device\n";
  data += issued;
  data += '\n';
  data += nonce;
  data += '\n';
  data += Lower(email);
  return base::Base64UrlEncode(base::HmacSha256(key, data));
}

}  // namespace

std::string NewDeviceCookieValue(std::string_view email, std::int64_t now) {
  const std::string key = Key();
  std::array<unsigned char, kNonceBytes> bytes{};
  if (key.empty() || !base::RandomBytes(bytes)) return "";
  const std::string issued = std::to_string(now);
  const std::string nonce =
      base::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return issued + "." + nonce + "." + Mac(key, issued, nonce, email);
}

std::optional<std::string> DeviceOf(std::string_view value, std::string_view email, std::int64_t now) {
  const std::size_t first = value.find('.');
  // A missing first dot is passed on as npos, so the one check below covers both dots.
  const std::size_t second = first == std::string_view::npos ? first : value.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view issued = value.substr(0, first);
  const std::string_view nonce = value.substr(first + 1, second - first - 1);
  const std::string_view mac = value.substr(second + 1);
  std::int64_t at = 0;
  auto [end, err] = std::from_chars(issued.data(), issued.data() + issued.size(), at);
  // from_chars stops at the first character it cannot use: "12x" parses as 12, and only the test
  // of `end` refuses it.
  if (issued.empty() || err != std::errc() || end != issued.data() + issued.size()) return std::nullopt;
  if (at > now + 300 || now - at > kDeviceCookieLifetimeSeconds) return std::nullopt;  // 5 min of clock skew
  if (nonce.size() != base::Base64UrlEncodedSize(kNonceBytes)) return std::nullopt;
  const std::string key = Key();
  // The MAC covers `issued` as received, not the parsed number, so "7" cannot be rewritten as
  // "007".
  if (key.empty() || !base::ConstantTimeEqual(mac, Mac(key, issued, nonce, email))) return std::nullopt;
  return std::string(nonce);
}

void SetDeviceCookie(http::Context& ctx, std::string_view email, std::int64_t now) {
  std::string value = NewDeviceCookieValue(email, now);
  if (value.empty()) return;
  http::Cookie cookie;
  cookie.name = kDeviceCookie;
  cookie.value = std::move(value);
  cookie.path = "/";
  cookie.max_age = kDeviceCookieLifetimeSeconds;
  cookie.http_only = true;
  // Browsers reject a SameSite=None cookie that is not Secure, so this must stay as long as
  // same_site is kNone.
  cookie.secure = true;
  // Sent with the login requests of the application's own site, like the session cookie.
  cookie.same_site = http::SameSite::kNone;
  std::lock_guard<std::mutex> lock(ctx.mutex());
  ctx.SetCookie(cookie);
}

}  // namespace keyvane::limits
