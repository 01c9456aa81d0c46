// A Redis client: commands are encoded and replies decoded with hiredis's RESP
// codec, and carried over Asio on plain TCP, TLS or a unix socket.
//
//   auto options = redis::ParseURL("rediss://localhost:6380/0");
//   auto client = redis::Client::Create(*options);
//   if (auto st = (*client)->Set("k", "v"); !st) base::Log("set failed", st.error().message());
//
// Thread safety: a Client is safe for concurrent use. It keeps a small pool of
// connections (Options::pool_size); each command takes one connection for its
// whole round trip, so commands of different threads run side by side.
//
// Failures: a connection that breaks, times out or sees a protocol error is
// dropped, and the next command opens a fresh one, so the client recovers by
// itself once the server is back. A command is never sent twice, but for one
// that a demoted master refused unrun (READONLY), which goes once more to the
// master the sentinels name. Idle connections that the server closed are
// noticed before use and replaced.
//
// Failover (redis+sentinel:// URLs): each new connection asks the sentinels for
// the master and checks with ROLE that it is one. A connection that breaks or
// meets READONLY drops the idle ones with it, so that traffic moves to the new
// master as soon as the old one is gone or demoted.
//
// Error codes: kUnavailable (cannot connect, connection lost), kTimeout (connect
// or command time-out, waiting for a free connection), kNotFound ("redis: nil"
// from Get), kUnknown (the server's error reply, its text unchanged, such as
// "WRONGTYPE Operation against a key holding the wrong kind of value").
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "redis/options.h"
#include "redis/reply.h"

namespace redis {

class Pool;

class Client {
 public:
  // Makes a client; opens no connection yet (the first command does). Fails
  // only when the TLS set-up does, e.g. an unreadable CA file.
  static base::Result<std::unique_ptr<Client>> Create(const Options& options);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one command (its name and arguments, binary-safe) and returns the reply.
  base::Result<Reply> Do(std::span<const std::string_view> args);
  base::Result<Reply> Do(std::initializer_list<std::string_view> args) {
    return Do(std::span<const std::string_view>(args.begin(), args.size()));
  }

  // Sends the command and, on the same connection and in the same write, WAIT
  // `replicas` `wait`: the command's reply, and how many replicas confirmed the
  // write within `wait` (Redis replicates asynchronously; a write a replica has
  // confirmed survives the master's loss). `wait` must be shorter than the
  // command time-out.
  struct Replicated {
    Reply reply;
    long long replicas = 0;
  };
  base::Result<Replicated> DoReplicated(std::span<const std::string_view> args, int replicas,
                                        std::chrono::milliseconds wait);
  base::Result<Replicated> DoReplicated(std::initializer_list<std::string_view> args, int replicas,
                                        std::chrono::milliseconds wait) {
    return DoReplicated(std::span<const std::string_view>(args.begin(), args.size()), replicas, wait);
  }

  // PING; success when the server answers PONG.
  base::Status Ping();
  // GET key: the value, or Error::NotFound("redis: nil") when the key is absent.
  base::Result<std::string> Get(std::string_view key);
  // SET key value, without expiry.
  base::Status Set(std::string_view key, std::string_view value);
  // DEL key: the number of keys removed (0 for a missing key, which is no error).
  base::Result<long long> Del(std::string_view key);

 private:
  explicit Client(std::unique_ptr<Pool> pool);
  std::unique_ptr<Pool> pool_;
};

}  // namespace redis
