/*
 * Puts the port the server really got into a URL and into a file. The two functions share no state
 * and take the port as a plain number, so they can run once it is known.
 */
#include "server/env/listen.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace keyvane::env {

std::string WithBoundPort(std::string_view url, std::uint16_t port) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::size_t begin = scheme + 3;
  std::size_t end = url.find_first_of("/?#", begin);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(begin, end - begin);
  // The port is what follows the last ":" after any bracketed IPv6 literal.
  std::size_t colon = authority.rfind(':');
  std::size_t bracket = authority.rfind(']');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    return std::string(url);
  }
  if (authority.substr(colon + 1) != "0") return std::string(url);
  std::string out(url.substr(0, begin + colon + 1));
  out += std::to_string(port);
  out += url.substr(end);
  return out;
}

base::Status WritePortFile(const std::string& path, std::uint16_t port) {
  // The temporary name stays in the target's directory because a rename works only within one file
  // system; the process id keeps two servers from sharing it.
  const std::string temp = path + ".tmp." + std::to_string(::getpid());
  const std::string text = std::to_string(port) + "\n";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail("PORT_FILE " + path + ": " + std::strerror(errno));
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int err = written ? 0 : errno;
  // Closing can report a delayed write error, so it counts as a failure; the errno of a failed
  // write is kept.
  if (::close(fd) != 0 && written) {
    written = false;
    err = errno;
  }
  if (written && std::rename(temp.c_str(), path.c_str()) != 0) {
    written = false;
    err = errno;
  }
  if (!written) {
    ::unlink(temp.c_str());
    return base::Fail("PORT_FILE " + path + ": " + std::strerror(err != 0 ? err : EIO));
  }
  return {};
}

}  // namespace keyvane::env
