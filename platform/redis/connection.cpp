#include "redis/connection.h"

#include <poll.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <hiredis/hiredis.h>

namespace redis {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using UnixSocket = asio::local::stream_protocol::socket;
using TlsStream = ssl::stream<tcp::socket>;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default: out.type = Reply::Type::kNil;
  }
  return out;
}

bool IsIPLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

struct Connector::Tls {
  ssl::context context{ssl::context::tls_client};
};

struct Connection::Impl {
  explicit Impl(std::chrono::milliseconds timeout) : command_timeout(timeout), reader(redisReaderCreate()) {}
  ~Impl() {
    Close();
    if (reader) redisReaderFree(reader);
  }

  // Calls f with the stream in use.
  template <class F>
  void WithStream(F&& f) {
    std::visit(
        [&](auto& s) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) f(s);
        },
        stream);
  }

  int NativeHandle() {
    if (auto* s = std::get_if<tcp::socket>(&stream)) return s->native_handle();
    if (auto* s = std::get_if<TlsStream>(&stream)) return s->next_layer().native_handle();
    if (auto* s = std::get_if<UnixSocket>(&stream)) return s->native_handle();
    return -1;
  }

  // Closing the socket completes its pending operations with operation_aborted.
  void Close() {
    error_code ignored;
    if (auto* s = std::get_if<tcp::socket>(&stream)) s->close(ignored);
    if (auto* s = std::get_if<TlsStream>(&stream)) s->next_layer().close(ignored);
    if (auto* s = std::get_if<UnixSocket>(&stream)) s->close(ignored);
  }

  // Runs the started operation until it sets `done` or the deadline passes. On
  // time-out, `cancel` (by default: closing the socket) aborts it, and its
  // handler is run before returning, so nothing refers to the stack afterwards.
  bool RunUntil(const bool& done, Clock::time_point deadline, const std::function<void()>& cancel = {}) {
    io.restart();
    while (!done) {
      if (io.run_one_until(deadline) == 0 && !done) {
        if (cancel) cancel();
        Close();
        io.restart();
        io.run();
        broken = true;
        return false;
      }
    }
    return true;
  }

  base::Status Write(std::string_view data, Clock::time_point deadline) {
    bool done = false;
    error_code ec;
    WithStream([&](auto& s) {
      asio::async_write(s, asio::buffer(data.data(), data.size()), [&](error_code e, size_t) {
        ec = e;
        done = true;
      });
    });
    if (!RunUntil(done, deadline)) return base::Fail("redis: i/o timeout", base::ErrorCode::kTimeout);
    if (ec) {
      broken = true;
      return base::Fail("redis: write: " + ec.message(), base::ErrorCode::kUnavailable);
    }
    return {};
  }

  base::Result<Reply> ReadReply(Clock::time_point deadline) {
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader, &raw) != REDIS_OK) {
        broken = true;
        return base::Fail(std::string("redis: protocol error: ") + reader->errstr,
                          base::ErrorCode::kUnavailable);
      }
      if (raw) {
        auto* r = static_cast<redisReply*>(raw);
        Reply reply = Convert(r);
        freeReplyObject(r);
        return reply;
      }
      bool done = false;
      error_code ec;
      size_t n = 0;
      WithStream([&](auto& s) {
        s.async_read_some(asio::buffer(buf), [&](error_code e, size_t got) {
          ec = e;
          n = got;
          done = true;
        });
      });
      if (!RunUntil(done, deadline)) return base::Fail("redis: i/o timeout", base::ErrorCode::kTimeout);
      if (n > 0) redisReaderFeed(reader, buf.data(), n);
      if (ec) {
        broken = true;
        bool eof = ec == asio::error::eof || ec == ssl::error::stream_truncated;
        return base::Fail(
            eof ? std::string("redis: connection closed by the server") : "redis: read: " + ec.message(),
            base::ErrorCode::kUnavailable);
      }
    }
  }

  // Appends the RESP form of one command to `out`.
  static base::Status Encode(std::span<const std::string_view> args, std::string& out) {
    std::vector<const char*> argv;
    std::vector<size_t> argvlen;
    argv.reserve(args.size());
    argvlen.reserve(args.size());
    for (auto a : args) {
      argv.push_back(a.data());
      argvlen.push_back(a.size());
    }
    char* cmd = nullptr;
    int len = redisFormatCommandArgv(&cmd, static_cast<int>(args.size()), argv.data(), argvlen.data());
    if (len < 0) return base::Fail("redis: cannot encode command", base::ErrorCode::kInvalidArgument);
    out.append(cmd, static_cast<size_t>(len));
    redisFreeCommand(cmd);
    return {};
  }

  // Sends the commands in one write and reads their replies in order, all
  // within one command time-out. An error reply is that command's error.
  base::Status DoAll(std::span<const std::span<const std::string_view>> commands,
                     std::span<base::Result<Reply>> replies) {
    if (broken || !reader) return base::Fail("redis: connection is closed", base::ErrorCode::kUnavailable);
    std::string wire;
    for (auto args : commands) {
      if (auto st = Encode(args, wire); !st) return st;
    }
    Clock::time_point deadline = Clock::now() + command_timeout;
    if (auto st = Write(wire, deadline); !st) return st;
    for (size_t i = 0; i < commands.size(); ++i) {
      auto reply = ReadReply(deadline);
      if (!reply) return std::unexpected(reply.error());
      if (reply->type == Reply::Type::kError) {
        // A master demoted by a failover answers writes so: this connection leads
        // to the wrong server now, and a fresh one asks the sentinels again.
        if (reply->str.starts_with("READONLY")) broken = true;
        replies[i] = base::Fail(std::move(reply->str));
      } else {
        replies[i] = std::move(*reply);
      }
    }
    return {};
  }

  base::Result<Reply> Do(std::span<const std::string_view> args) {
    base::Result<Reply> reply;
    if (auto st = DoAll({&args, 1}, {&reply, 1}); !st) return std::unexpected(st.error());
    return reply;
  }

  asio::io_context io{1};
  std::variant<std::monostate, tcp::socket, TlsStream, UnixSocket> stream;
  std::chrono::milliseconds command_timeout;
  redisReader* reader;
  bool broken = false;
  std::array<char, 16 * 1024> buf{};
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

base::Result<Reply> Connection::Do(std::span<const std::string_view> args) { return impl_->Do(args); }

base::Status Connection::DoAll(std::span<const std::span<const std::string_view>> commands,
                               std::span<base::Result<Reply>> replies) {
  return impl_->DoAll(commands, replies);
}

bool Connection::broken() const { return impl_->broken; }

bool Connection::IdleAlive() const {
  if (impl_->broken) return false;
  if (auto* s = std::get_if<TlsStream>(&impl_->stream); s && SSL_pending(s->native_handle()) > 0)
    return false;
  pollfd p{impl_->NativeHandle(), POLLIN, 0};
  // Nothing is due from the server between commands: readable means closed or out of step.
  return ::poll(&p, 1, 0) == 0;
}

base::Result<std::shared_ptr<Connector>> Connector::Create(const Options& options) {
  std::unique_ptr<Tls> tls;
  if (options.network == Options::Network::kTcp && options.tls) {
    tls = std::make_unique<Tls>();
    error_code ec;
    tls->context.set_default_verify_paths(ec);
    if (ec) return base::Fail("redis: cannot load the system trust store: " + ec.message());
    if (!options.ca_file.empty()) {
      tls->context.load_verify_file(options.ca_file, ec);
      if (ec) return base::Fail("redis: cannot load CA file " + options.ca_file + ": " + ec.message());
    }
    tls->context.set_verify_mode(ssl::verify_peer);
  }
  return std::make_shared<Connector>(options, std::move(tls));
}

Connector::Connector(const Options& options, std::unique_ptr<Tls> tls)
    : options_(options), tls_(std::move(tls)) {}
Connector::~Connector() = default;

base::Result<std::unique_ptr<Connection>> Connector::OpenAt(const std::string& host, const std::string& port,
                                                            bool handshake) const {
  auto impl = std::make_unique<Connection::Impl>(options_.command_timeout);
  if (!impl->reader) return base::Fail("redis: out of memory");
  Clock::time_point deadline = Clock::now() + options_.connect_timeout;
  bool is_unix = options_.network == Options::Network::kUnix;
  std::string where = is_unix ? options_.path : host + ":" + port;
  auto timed_out = [&] {
    return base::Fail("redis: connect " + where + ": i/o timeout", base::ErrorCode::kTimeout);
  };
  auto failed = [&](const error_code& ec) {
    return base::Fail("redis: connect " + where + ": " + ec.message(), base::ErrorCode::kUnavailable);
  };

  bool done = false;
  error_code ec;
  if (is_unix) {
    auto& socket = impl->stream.emplace<UnixSocket>(impl->io);
    socket.async_connect(asio::local::stream_protocol::endpoint(options_.path), [&](error_code e) {
      ec = e;
      done = true;
    });
    if (!impl->RunUntil(done, deadline)) return timed_out();
    if (ec) return failed(ec);
  } else {
    tcp::socket* socket = nullptr;
    if (tls_) {
      socket = &impl->stream.emplace<TlsStream>(impl->io, tls_->context).next_layer();
    } else {
      socket = &impl->stream.emplace<tcp::socket>(impl->io);
    }
    tcp::resolver resolver(impl->io);
    tcp::resolver::results_type endpoints;
    resolver.async_resolve(host, port, [&](error_code e, tcp::resolver::results_type r) {
      ec = e;
      endpoints = std::move(r);
      done = true;
    });
    if (!impl->RunUntil(done, deadline, [&] { resolver.cancel(); })) return timed_out();
    if (ec) return failed(ec);

    done = false;
    asio::async_connect(*socket, endpoints, [&](error_code e, const tcp::endpoint&) {
      ec = e;
      done = true;
    });
    if (!impl->RunUntil(done, deadline)) return timed_out();
    if (ec) return failed(ec);
    error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);

    if (tls_) {
      auto& stream = std::get<TlsStream>(impl->stream);
      // Server name indication carries host names only, never address literals (RFC 6066).
      if (!IsIPLiteral(host)) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
      stream.set_verify_callback(ssl::host_name_verification(host));
      done = false;
      stream.async_handshake(ssl::stream_base::client, [&](error_code e) {
        ec = e;
        done = true;
      });
      if (!impl->RunUntil(done, deadline)) return timed_out();
      if (ec) {
        return base::Fail("redis: TLS handshake with " + where + ": " + ec.message(),
                          base::ErrorCode::kUnavailable);
      }
    }
  }

  bool sent = false;
  if (handshake && (!options_.password.empty() || !options_.username.empty())) {
    std::vector<std::string_view> auth{"AUTH"};
    if (!options_.username.empty()) auth.push_back(options_.username);
    auth.push_back(options_.password);
    if (auto r = impl->Do(auth); !r) return std::unexpected(r.error());
    sent = true;
  }
  if (handshake && options_.db != 0) {
    std::string db = std::to_string(options_.db);
    std::string_view select[] = {"SELECT", db};
    if (auto r = impl->Do(select); !r) return std::unexpected(r.error());
    sent = true;
  }
  if (!sent) {
    std::string_view ping[] = {"PING"};
    if (auto r = impl->Do(ping); !r) return std::unexpected(r.error());
  }
  return std::make_unique<Connection>(std::move(impl));
}

base::Result<std::unique_ptr<Connection>> Connector::Open() const {
  if (options_.sentinels.empty()) return OpenAt(options_.host, options_.port, true);
  return OpenMaster();
}

// Asks each sentinel in turn for the master's address and connects there,
// keeping the connection only when that server says it is the master: a
// sentinel may not have seen a failover yet.
base::Result<std::unique_ptr<Connection>> Connector::OpenMaster() const {
  base::Error last("redis: no sentinel answered for master " + options_.master_name,
                   base::ErrorCode::kUnavailable);
  for (const Endpoint& sentinel : options_.sentinels) {
    auto asked = OpenAt(sentinel.host, sentinel.port, false);
    if (!asked) {
      last = std::move(asked.error());
      continue;
    }
    std::string_view question[] = {"SENTINEL", "get-master-addr-by-name", options_.master_name};
    auto address = (*asked)->Do(question);
    if (!address) {
      last = std::move(address.error());
      continue;
    }
    if (address->type != Reply::Type::kArray || address->elements.size() != 2) {
      last = base::Error("redis: sentinel " + sentinel.host + ":" + sentinel.port + " knows no master " +
                             options_.master_name,
                         base::ErrorCode::kUnavailable);
      continue;
    }
    auto master = OpenAt(address->elements[0].str, address->elements[1].str, true);
    if (!master) {
      last = std::move(master.error());
      continue;
    }
    std::string_view role[] = {"ROLE"};
    auto reply = (*master)->Do(role);
    if (reply && reply->type == Reply::Type::kArray && !reply->elements.empty() &&
        reply->elements[0].str == "master") {
      return master;
    }
    last = base::Error("redis: " + address->elements[0].str + ":" + address->elements[1].str +
                           " is no longer the master " + options_.master_name,
                       base::ErrorCode::kUnavailable);
  }
  return std::unexpected(std::move(last));
}

}  // namespace redis
