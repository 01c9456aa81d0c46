// The Redis URL parser. An accepted URL gives a usable address (a port that is
// a number, a socket path for unix URLs, sentinels with a master name), and
// an error text does not depend on the password: the same URL with another
// password of the same length fails with the same text, so the text cannot be
// repeating it.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "redis/options.h"

namespace {

constexpr std::string_view kSchemeCharacters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";

// Where the password of "scheme://user:password@host..." stands; npos when none.
std::pair<std::size_t, std::size_t> PasswordSpan(std::string_view url) {
  constexpr auto kNone = std::make_pair(std::string_view::npos, std::size_t{0});
  std::size_t start = url.find("://");
  if (start == std::string_view::npos || start == 0 || !std::isalpha(static_cast<unsigned char>(url[0])) ||
      url.substr(0, start).find_first_not_of(kSchemeCharacters) != std::string_view::npos) {
    return kNone;
  }
  start += 3;
  std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
  std::size_t at = authority.find('@');
  if (at == std::string_view::npos) return kNone;
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos || colon + 1 == at) return kNone;
  return {start + colon + 1, at - colon - 1};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  auto options = redis::ParseURL(url);
  if (!options) {
    const std::string& message = options.error().message();
    if (message.rfind("redis: ", 0) != 0) std::abort();
    auto [at, length] = PasswordSpan(url);
    // A password that breaks the syntax may make the whole URL invalid.
    if (at == std::string_view::npos || message == "redis: invalid URL") return 0;
    std::string other(url);
    char filler = url.substr(at, length).find_first_not_of('x') == std::string_view::npos ? 'y' : 'x';
    other.replace(at, length, std::string(length, filler));
    auto again = redis::ParseURL(other);
    if (!again && again.error().message() != message) std::abort();
    return 0;
  }
  auto numeric = [](const std::string& port) {
    return !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
  };
  for (const redis::Endpoint& sentinel : options->sentinels) {
    if (sentinel.host.empty() || !numeric(sentinel.port)) std::abort();
  }
  if (!options->sentinels.empty() && options->master_name.empty()) std::abort();
  if (options->network == redis::Options::Network::kUnix) {
    if (options->path.empty()) std::abort();
  } else {
    if (options->port.empty() || options->port.find_first_not_of("0123456789") != std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
