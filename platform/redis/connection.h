// Internal to the client: one connection to a Redis server, and the factory that
// opens connections. Asio, OpenSSL and hiredis stay inside connection.cpp.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "redis/options.h"
#include "redis/reply.h"

namespace redis {

// One open connection. Not thread-safe: the pool lends it to one command at a time.
class Connection {
 public:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  ~Connection();

  // Writes one command and reads its reply within the command time-out. Any
  // transport or protocol failure, and a time-out, marks the connection broken.
  base::Result<Reply> Do(std::span<const std::string_view> args);

  // Writes the commands at once and reads one reply each into `replies` (of
  // the same size), an error reply as that command's error. Fails as Do does
  // for the transport, and then no reply is to be trusted.
  base::Status DoAll(std::span<const std::span<const std::string_view>> commands,
                     std::span<base::Result<Reply>> replies);

  // True once the connection may no longer be used.
  bool broken() const;

  // For a connection that sat idle: false when the server closed it (or sent
  // something unasked), so it must not be reused.
  bool IdleAlive() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens connections for one set of options; holds the TLS context they share.
// Immutable after Create, so Open may run on many threads at once.
class Connector {
 public:
  struct Tls;
  static base::Result<std::shared_ptr<Connector>> Create(const Options& options);
  Connector(const Options& options, std::unique_ptr<Tls> tls);
  ~Connector();

  // Connects (TLS handshake included) and then authenticates and selects the
  // database; with neither to do, sends PING, so that a returned connection has
  // made one full round trip. With sentinels, connects to the master they name.
  base::Result<std::unique_ptr<Connection>> Open() const;

  // True when the server's address comes from sentinels and may change.
  bool follows_failover() const { return !options_.sentinels.empty(); }

  const Options& options() const { return options_; }

 private:
  // `handshake`: authenticate and select the database (a sentinel gets only PING).
  base::Result<std::unique_ptr<Connection>> OpenAt(const std::string& host, const std::string& port,
                                                   bool handshake) const;
  base::Result<std::unique_ptr<Connection>> OpenMaster() const;

  Options options_;
  std::unique_ptr<Tls> tls_;
};

}  // namespace redis
