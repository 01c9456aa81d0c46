/*
 * Works out which address a request is counted under by comparing addresses as bytes rather than
 * as text. ParseIP does the conversion and folds IPv4-mapped IPv6 into IPv4, so both spellings of
 * a host match the same ranges and print alike. ClientAddress canonicalizes the peer and then each
 * forwarded hop, asking AddressSet::Contains after each whether to look further. ClientNetwork
 * takes the resulting text and widens IPv6 to a prefix.
 */
#include "http/client_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace http {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses an address into 16 bytes (IPv4 in the first 4); false when it is none.
bool ParseIP(std::string_view text, bool& v6, unsigned char out[16]) {
  // The copy below exists because inet_pton needs a terminated string; the length limit keeps it
  // small for header text.
  if (text.empty() || text.size() > 64) return false;
  std::string s(text);
  std::memset(out, 0, 16);
  if (inet_pton(AF_INET, s.c_str(), out) == 1) {
    v6 = false;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), out) != 1) return false;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(out, kMapped, 12) == 0) {
    std::memmove(out, out + 12, 4);
    std::memset(out + 4, 0, 12);
    v6 = false;
    return true;
  }
  v6 = true;
  return true;
}

// Yields at least one item: empty text gives one empty item, and "a,,b" gives three. Callers
// decide what an empty item means. The views point into `text`.
std::vector<std::string_view> SplitCommas(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    std::size_t comma = text.find(',');
    out.push_back(Trim(text.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

std::string CanonicalAddress(std::string_view text) {
  text = Trim(text);
  // "[v6]:port", "[v6]", "v4:port"
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return "";
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return "";
    // With exactly one colon the text is v4:port; two or more mean bare IPv6, which must stay
    // whole.
    text = text.substr(1, close - 1);
  } else if (std::size_t colon = text.find(':');
             colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    text = text.substr(0, colon);
  }
  bool v6 = false;
  unsigned char bytes[16];
  if (!ParseIP(text, v6, bytes)) return "";
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, buf, sizeof buf)) return "";
  return buf;
}

std::string ClientNetwork(std::string_view address, int v6_prefix) {
  bool v6 = false;
  unsigned char bytes[16];
  if (!ParseIP(address, v6, bytes) || !v6) return std::string(address);
  v6_prefix = std::clamp(v6_prefix, 1, 128);
  if (v6_prefix == 128) return std::string(address);
  // Clears the host bits one at a time, highest first. With prefix 56, bits 56 to 127 go, so byte
  // 7 becomes zero and 2001:db8:1:2ff::1 becomes 2001:db8:1:200::.
  for (int bit = v6_prefix; bit < 128; ++bit)
    bytes[bit / 8] &= static_cast<unsigned char>(~(0x80 >> (bit % 8)));
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, bytes, buf, sizeof buf)) return std::string(address);
  return std::string(buf) + "/" + std::to_string(v6_prefix);
}

base::Result<AddressSet> AddressSet::Parse(std::string_view text) {
  AddressSet set;
  if (Trim(text).empty()) return set;
  for (std::string_view item : SplitCommas(text)) {
    auto bad = [&] {
      return base::Fail(
          base::Error::Invalid("not an IP address or CIDR range: \"" + std::string(item) + "\""));
    };
    // Stray commas are tolerated here, unlike in ClientAddress, where an empty entry ends the
    // walk.
    if (item.empty()) continue;
    Range r;
    std::string_view address = item;
    std::size_t slash = item.find('/');
    if (slash != std::string_view::npos) address = item.substr(0, slash);
    if (!ParseIP(address, r.v6, r.bytes)) return bad();
    const int max_bits = r.v6 ? 128 : 32;
    r.prefix = max_bits;
    if (slash != std::string_view::npos) {
      std::string_view bits = item.substr(slash + 1);
      // Three digits at most also keep n below 1000, so the sum cannot overflow.
      if (bits.empty() || bits.size() > 3) return bad();
      int n = 0;
      for (char ch : bits) {
        if (ch < '0' || ch > '9') return bad();
        n = n * 10 + (ch - '0');
      }
      // An IPv4-mapped IPv6 range counts as the IPv4 range it maps.
      if (!r.v6 && address.find(':') != std::string_view::npos) n -= 96;
      if (n < 0 || n > max_bits) return bad();
      r.prefix = n;
    }
    set.ranges_.push_back(r);
  }
  return set;
}

bool AddressSet::Contains(std::string_view address) const {
  bool v6 = false;
  unsigned char bytes[16];
  if (!ParseIP(address, v6, bytes)) return false;
  for (const Range& r : ranges_) {
    if (r.v6 != v6) continue;
    int full = r.prefix / 8, rest = r.prefix % 8;
    if (std::memcmp(bytes, r.bytes, full) != 0) continue;
    // Byte `full` is read only for a partial byte; at /128 it would lie past the array.
    if (rest != 0) {
      unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
      if ((bytes[full] & mask) != (r.bytes[full] & mask)) continue;
    }
    return true;
  }
  return false;
}

std::string ClientAddress(const Request& request, const AddressSet& trusted_proxies) {
  std::string peer = CanonicalAddress(request.remote_address);
  // A peer that is no IP address keeps its raw text; Contains refuses it, so its headers are
  // ignored.
  if (peer.empty()) peer = request.remote_address;
  if (!trusted_proxies.Contains(peer)) return peer;

  std::vector<std::string_view> hops;
  for (std::string_view field : request.headers.GetAll("X-Forwarded-For")) {
    for (std::string_view hop : SplitCommas(field)) hops.push_back(hop);
  }
  // A header that is present but empty still gives one hop, so the peer is returned and X-Real-IP
  // is not consulted.
  if (!hops.empty()) {
    std::string client = peer;  // the hop that wrote the entry being read
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
      std::string hop = CanonicalAddress(*it);
      if (hop.empty()) break;
      client = std::move(hop);
      if (!trusted_proxies.Contains(client)) break;
    }
    return client;
  }
  if (std::string real = CanonicalAddress(request.headers.Get("X-Real-IP")); !real.empty()) return real;
  return peer;
}

}  // namespace http
