// Connection options of a Redis client, and the parser of Redis URLs.
//
//   redis://[user[:password]@][host][:port][/db]     plain TCP
//   rediss://[user[:password]@][host][:port][/db]    TLS; the server name is the host
//   unix://[user[:password]@]/path/to/socket[?db=N]  unix socket
//   redis+sentinel://[user[:password]@]host1[:port1],host2[:port2]/MASTER_NAME[/db]
//   rediss+sentinel://...                            the same, every connection over TLS
//
// Host defaults to "localhost", port to "6379" (26379 for a sentinel), db to 0.
// With sentinels, the master's address is asked of them for each new connection
// (Client follows a failover); the user and password are the master's, and the
// sentinels are asked without them. The parser keeps no state and is safe to
// call from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace redis {

struct Endpoint {
  std::string host;
  std::string port;
  bool operator==(const Endpoint&) const = default;
};

struct Options {
  enum class Network { kTcp, kUnix };

  Network network = Network::kTcp;
  bool tls = false;                // rediss://
  std::string host = "localhost";  // kTcp: name or IP literal (no brackets)
  std::string port = "6379";       // kTcp
  std::string path;                // kUnix: the socket's path
  std::string username;            // AUTH username password (Redis 6 ACL) when non-empty
  std::string password;            // AUTH password when non-empty
  int db = 0;                      // SELECT db when not 0

  // When not empty, host and port are unused: the sentinels are asked, in this
  // order, for the address of the master named master_name.
  std::vector<Endpoint> sentinels;
  std::string master_name;

  // Trust anchors for TLS: the system's store, plus this PEM file when non-empty.
  std::string ca_file;

  // Resolving, connecting and the TLS handshake of one connection.
  std::chrono::milliseconds connect_timeout{5000};
  // Writing one command and reading its reply.
  std::chrono::milliseconds command_timeout{3000};
  // Connections open at most; a command waits for a free one up to command_timeout.
  int pool_size = 10;
};

// Parses a Redis URL of one of the forms above.
//
// Errors (code kInvalidArgument), the texts exactly:
//   "redis: invalid URL scheme: " + scheme  any scheme but redis, rediss, unix and the +sentinel forms
//   "redis: sentinel URL needs a master name"
//   "redis: invalid sentinel address: " + address
//   "redis: no options supported"           redis/rediss URL with query parameters
//   "redis: empty unix socket path"         unix URL without a path
//   "redis: invalid database number: " + quoted value
//   "redis: invalid URL path: " + path      redis/rediss path of more than one segment
//   "redis: invalid port: " + port
//   "redis: invalid URL"                     not a URL at all (RFC 3986)
// No error text repeats the URL, since it may hold a password.
base::Result<Options> ParseURL(std::string_view url);

}  // namespace redis
