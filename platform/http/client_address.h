// Who sent a request, for limits: the connection's peer, or the address a
// trusted proxy in front of us reports for it.
//
//   auto proxies = http::AddressSet::Parse("127.0.0.0/8,::1,10.0.0.0/8");
//   std::string client = http::ClientAddress(c.request(), *proxies);
//
// X-Forwarded-For and X-Real-IP count only when the peer is in the trusted
// set; from anyone else they are the client's own words. X-Forwarded-For is
// read from the right (the entry our proxy wrote) leftwards past entries that
// are trusted proxies themselves, so a client cannot choose its address by
// sending a made-up header through the proxy; when every entry is a trusted
// proxy the leftmost counts. Without X-Forwarded-For, X-Real-IP. An entry
// that is not an IP address ends the walk at the hop that wrote it.
//
// Addresses come back in their canonical text form, an IPv4-mapped IPv6
// address as IPv4. (The server names the same client in its request log.)
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/context.h"

namespace http {

// A set of IP addresses and CIDR ranges (IPv4 and IPv6).
class AddressSet {
 public:
  // Comma-separated addresses and ranges ("127.0.0.0/8, ::1, 192.168.1.7");
  // blanks around items are ignored, an empty text is the empty set. Fails
  // with a message naming the first item that is neither.
  static base::Result<AddressSet> Parse(std::string_view text);

  // Whether `address` (an IP address in text form) is in the set; text that
  // is no IP address is in no set.
  bool Contains(std::string_view address) const;

 private:
  struct Range {
    bool v6 = false;
    unsigned char bytes[16] = {};
    int prefix = 0;  // leading bits that must match
  };
  std::vector<Range> ranges_;
};

std::string ClientAddress(const Request& request, const AddressSet& trusted_proxies);

// The network that stands for the client `address` (a canonical address
// from ClientAddress): an IPv6 address becomes its first `v6_prefix` bits in
// CIDR form ("2001:db8:1:2::/64"), since one subscriber commonly holds a
// whole /64; IPv4 and text that is no address stay as they are. `v6_prefix`
// is clamped to 1..128; 128 keeps the address.
std::string ClientNetwork(std::string_view address, int v6_prefix);

// `text` as a canonical IP address (IPv4-mapped IPv6 as IPv4, a port or
// brackets around IPv6 removed), or empty when it is no IP address.
std::string CanonicalAddress(std::string_view text);

}  // namespace http
