#include "redis/client.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "redis/connection.h"

namespace redis {

// Lends connections to one command at a time and takes them back. Connections
// are opened on demand up to `size`; a broken one is dropped when given back
// and an idle one the server closed is dropped when taken, so that a restarted
// server is reached again through fresh connections.
class Pool {
 public:
  Pool(std::shared_ptr<Connector> connector, int size, std::chrono::milliseconds wait)
      : connector_(std::move(connector)), size_(size < 1 ? 1 : size), wait_(wait) {}

  // Runs the commands on one connection, pipelined; the first reply is the one
  // a failover may refuse.
  base::Status DoAll(std::span<const std::span<const std::string_view>> commands,
                     std::span<base::Result<Reply>> replies) {
    auto st = DoAllOnce(commands, replies);
    // A demoted master refuses a write without running it, so the write may go
    // once more, to the master the sentinels name now.
    if (st && !replies[0] && connector_->follows_failover() &&
        replies[0].error().message().starts_with("READONLY")) {
      st = DoAllOnce(commands, replies);
    }
    return st;
  }

 private:
  base::Status DoAllOnce(std::span<const std::span<const std::string_view>> commands,
                         std::span<base::Result<Reply>> replies) {
    auto conn = Acquire();
    if (!conn) return std::unexpected(conn.error());
    auto st = (*conn)->DoAll(commands, replies);
    Release(std::move(*conn));
    return st;
  }

  base::Result<std::unique_ptr<Connection>> Acquire() {
    auto deadline = std::chrono::steady_clock::now() + wait_;
    std::vector<std::unique_ptr<Connection>> stale;  // closed outside the lock
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      while (!idle_.empty()) {
        std::unique_ptr<Connection> conn = std::move(idle_.back());
        idle_.pop_back();
        if (conn->IdleAlive()) return conn;
        --open_;
        stale.push_back(std::move(conn));
      }
      if (open_ < size_) {
        ++open_;
        lock.unlock();
        stale.clear();
        auto conn = connector_->Open();
        if (!conn) {
          lock.lock();
          --open_;
          available_.notify_one();
        }
        return conn;
      }
      if (available_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
          open_ >= size_) {
        return base::Fail("redis: connection pool timeout", base::ErrorCode::kTimeout);
      }
    }
  }

  void Release(std::unique_ptr<Connection> conn) {
    std::vector<std::unique_ptr<Connection>> closing;  // closed outside the lock
    std::unique_lock<std::mutex> lock(mutex_);
    if (conn->broken()) {
      --open_;
      closing.push_back(std::move(conn));
      // After a failover the idle connections may lead to the old master; the
      // next ones are opened where the sentinels point.
      if (connector_->follows_failover()) {
        open_ -= static_cast<int>(idle_.size());
        for (auto& idle : idle_) closing.push_back(std::move(idle));
        idle_.clear();
        available_.notify_all();
      }
    } else {
      idle_.push_back(std::move(conn));
    }
    available_.notify_one();
    lock.unlock();
  }

  const std::shared_ptr<Connector> connector_;
  const int size_;
  const std::chrono::milliseconds wait_;

  // State below is protected by mutex_.
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_ = 0;  // idle plus lent out
};

base::Result<std::unique_ptr<Client>> Client::Create(const Options& options) {
  auto connector = Connector::Create(options);
  if (!connector) return std::unexpected(connector.error());
  // A command waits for a free connection at most as long as a fresh one may take.
  auto wait = options.connect_timeout + options.command_timeout;
  return std::unique_ptr<Client>(
      new Client(std::make_unique<Pool>(std::move(*connector), options.pool_size, wait)));
}

Client::Client(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}
Client::~Client() = default;

base::Result<Reply> Client::Do(std::span<const std::string_view> args) {
  if (args.empty()) return base::Fail("redis: empty command", base::ErrorCode::kInvalidArgument);
  base::Result<Reply> reply;
  if (auto st = pool_->DoAll({&args, 1}, {&reply, 1}); !st) return std::unexpected(st.error());
  return reply;
}

base::Result<Client::Replicated> Client::DoReplicated(std::span<const std::string_view> args, int replicas,
                                                      std::chrono::milliseconds wait) {
  if (args.empty()) return base::Fail("redis: empty command", base::ErrorCode::kInvalidArgument);
  const std::string count = std::to_string(replicas), ms = std::to_string(wait.count());
  std::string_view wait_command[] = {"WAIT", count, ms};
  std::span<const std::string_view> commands[] = {args, wait_command};
  base::Result<Reply> replies[2];
  if (auto st = pool_->DoAll(commands, replies); !st) return std::unexpected(st.error());
  if (!replies[0]) return std::unexpected(std::move(replies[0].error()));
  long long acked = replies[1] && replies[1]->type == Reply::Type::kInteger ? replies[1]->integer : 0;
  return Replicated{std::move(*replies[0]), acked};
}

base::Status Client::Ping() {
  auto reply = Do({"PING"});
  if (!reply) return std::unexpected(reply.error());
  if (reply->type != Reply::Type::kStatus || reply->str != "PONG") {
    return base::Fail("redis: unexpected reply to PING");
  }
  return {};
}

base::Result<std::string> Client::Get(std::string_view key) {
  auto reply = Do({"GET", key});
  if (!reply) return std::unexpected(reply.error());
  if (reply->IsNil()) return base::Fail(base::Error::NotFound("redis: nil"));
  if (reply->type != Reply::Type::kString) return base::Fail("redis: unexpected reply to GET");
  return std::move(reply->str);
}

base::Status Client::Set(std::string_view key, std::string_view value) {
  auto reply = Do({"SET", key, value});
  if (!reply) return std::unexpected(reply.error());
  return {};
}

base::Result<long long> Client::Del(std::string_view key) {
  auto reply = Do({"DEL", key});
  if (!reply) return std::unexpected(reply.error());
  if (reply->type != Reply::Type::kInteger) return base::Fail("redis: unexpected reply to DEL");
  return reply->integer;
}

}  // namespace redis
