// One session: a sign-in of one user on one device, from its start to its
// end (logout, revocation, a password reset, idle time or the refresh
// token's expiry). Its id travels in the "sid" claim of the tokens made for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace keyvane::session {

// The last use is written at most this often (a use within it changes nothing).
inline constexpr std::int64_t kTouchIntervalSeconds = 60;
// The user agent kept is at most this many bytes of the header.
inline constexpr std::size_t kMaxUserAgentBytes = 256;
// A session id is 16 random bytes in base64url without padding.
inline constexpr std::size_t kSessionIdLength = 22;

struct Session {
  std::string id;
  std::string user_id;            // the user's id text
  std::int64_t created_at = 0;    // Unix seconds
  std::int64_t last_used_at = 0;  // Unix seconds
  std::int64_t expires_at = 0;    // the refresh token's expiry: the session ends then at the latest
  std::string user_agent;         // at most kMaxUserAgentBytes
  std::string client_address;

  // Live at `now`: not past its refresh token's expiry and used within the
  // last `idle_seconds`.
  bool LiveAt(std::int64_t now, std::int64_t idle_seconds) const {
    return now <= expires_at && now - last_used_at <= idle_seconds;
  }
  // When it ends if nobody uses it again.
  std::int64_t Deadline(std::int64_t idle_seconds) const {
    return last_used_at + idle_seconds < expires_at ? last_used_at + idle_seconds : expires_at;
  }
};

// Whether `id` has the form of a session id (kSessionIdLength base64url
// characters); anything else can name no session.
inline bool IsSessionId(std::string_view id) {
  if (id.size() != kSessionIdLength) return false;
  for (char c : id) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace keyvane::session
