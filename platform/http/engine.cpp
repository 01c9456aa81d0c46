#include "http/engine.h"

#include <sched.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <set>
#include <future>
#include <functional>
#include <condition_variable>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/log_format.h"
#include "base/log_writer.h"
#include "base/second_stamp.h"
#include "http/router.h"
#include "http/static_files.h"
#include "http/templates.h"

namespace http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// A request that does not parse as HTTP/1.1 (as opposed to a closed connection).
bool IsMalformed(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Parses what `buffer` already holds until `done(parser)`, as Beast's reads
// do before they read from the socket, so that a request that came whole in
// one read is parsed without an asynchronous operation. True when that was
// enough or the parser failed (`ec` says which); false when more must be
// read, which Beast's read then does, from where this stopped.
template <class Parser, class Done>
bool ParseBuffered(beast::flat_buffer& buffer, Parser& parser, beast::error_code& ec, Done done) {
  while (!done(parser)) {
    if (buffer.size() == 0) return false;
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      return false;
    }
    if (ec) return true;
    if (used == 0) return false;
  }
  return true;
}

// The Date header's text for now.
std::string_view HttpDateNow() {
  thread_local base::SecondStamp stamp("%a, %d %b %Y %H:%M:%S GMT", base::SecondStamp::kUtc);
  return stamp.For(std::time(nullptr));
}

template <class Socket>
std::string PeerAddress(const Socket& socket) {
  boost::system::error_code ec;
  tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return "";
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

// Splits a request target into its raw path and raw query. An absolute form
// ("http://host/p?q") keeps only the path; "*" stays as it is.
void SplitTarget(std::string_view target, std::string& raw_path, std::string& raw_query) {
  if (std::size_t scheme = target.find("://"); scheme != std::string_view::npos && target[0] != '/') {
    std::size_t slash = target.find('/', scheme + 3);
    std::size_t question = target.find('?', scheme + 3);
    std::size_t start = std::min(slash, question);
    target = start == std::string_view::npos ? std::string_view("/") : target.substr(start);
    if (!target.empty() && target[0] == '?') raw_path = "/";
  }
  std::size_t q = target.find('?');
  if (raw_path.empty()) raw_path = std::string(target.substr(0, q));
  raw_query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
}

// Parses a request straight into a Request: the fields and the body go where
// the handlers read them, with no message of Beast's in between.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& request) : request_(request) {}

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    request_.version = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    request_.headers.AddParsed({name.data(), name.size()}, {value.data(), value.size()});
    if (f == bhttp::field::transfer_encoding) {
      ++transfer_encodings_;
      chunked_alone_ = beast::iequals(TrimBlanks(value), "chunked");
    } else if (f == bhttp::field::content_length) {
      has_length_ = true;
    }
  }
  // Framing two parsers could read differently is refused (RFC 9112 6.1, 6.3):
  // a proxy in front of us might take a body we skip for the next request. The
  // only Transfer-Encoding accepted is one field of exactly "chunked", in
  // HTTP/1.1, without Content-Length.
  void on_header_impl(beast::error_code& ec) override {
    if (transfer_encodings_ == 0) return;
    if (transfer_encodings_ > 1 || !chunked_alone_ || has_length_ || request_.version < 11)
      ec = bhttp::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    // Within the body limit: a larger declared length is refused before this.
    if (length) request_.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  static beast::string_view TrimBlanks(beast::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  }

  Request& request_;
  int transfer_encodings_ = 0;
  bool chunked_alone_ = false;
  bool has_length_ = false;
};

// What a connection keeps of the messages of one exchange for the next: the
// buffers of their fields and bodies, emptied. A buffer that grew past
// kKeptBufferBytes is let go, so that a large request or answer does not keep
// its memory while the connection idles. Everything else of a message is made
// new for each exchange.
constexpr std::size_t kKeptBufferBytes = 16 << 10;

struct KeptBuffers {
  Headers request_headers, response_headers;
  std::string request_body, response_body;

  static void Keep(Headers& from, Headers& to) {
    if (from.Capacity() > kKeptBufferBytes) return;
    from.Clear();
    to = std::move(from);
  }
  static void Keep(std::string& from, std::string& to) {
    if (from.capacity() > kKeptBufferBytes) return;
    from.clear();
    to = std::move(from);
  }
  // Takes the buffers of an exchange that has been answered.
  void Take(Request& req, Response& res) {
    Keep(req.headers, request_headers);
    Keep(req.body, request_body);
    Keep(res.headers, response_headers);
    Keep(res.body, response_body);
  }
  // Gives them to the messages of the next exchange, which are empty.
  void Give(Request& req) {
    req.headers = std::move(request_headers);
    req.body = std::move(request_body);
  }
  void Give(Response& res) {
    res.headers = std::move(response_headers);
    res.body = std::move(response_body);
  }
};

void AppendNumber(std::string& out, std::uint64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

// Writes the status line and header fields of an answer into `head`, which
// is cleared first (a connection reuses its buffer from one answer to the
// next): the handlers' fields in their order, then Date (unless set), the
// body's length (unless there is no body to tell of), and Connection where
// the default of the version does not hold. A handler's own Content-Length
// counts only for HEAD; its Connection gives way to the engine's.
void WriteHead(std::string& head, const Request& req, const Response& out, bool keep_alive) {
  const bool bodiless = out.status < 200 || out.status == 204 || out.status == 304;
  head.clear();
  head += req.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  AppendNumber(head, static_cast<std::uint64_t>(out.status));
  head += ' ';
  beast::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(out.status));
  head.append(reason.data(), reason.size());
  head += "\r\n";
  bool has_date = false;
  std::string_view explicit_length;
  for (std::size_t i = 0; i < out.headers.size(); ++i) {
    const auto [name, value] = out.headers.field(i);
    if (beast::iequals(name, "Content-Length")) {
      if (explicit_length.empty()) explicit_length = value;
      continue;
    }
    if (beast::iequals(name, "Connection")) continue;
    has_date = has_date || beast::iequals(name, "Date");
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (!has_date) {
    head += "Date: ";
    head += HttpDateNow();
    head += "\r\n";
  }
  if (!bodiless) {
    head += "Content-Length: ";
    if (req.method == "HEAD" && !explicit_length.empty()) {
      head += explicit_length;
    } else {
      AppendNumber(head, out.body.size());
    }
    head += "\r\n";
  }
  if (req.version == 10 && keep_alive) head += "Connection: keep-alive\r\n";
  if (req.version != 10 && !keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
}

// Resumes the awaiting coroutine on its own executor after `work` ran on `pool`.
template <class Work>
auto RunOnPool(asio::thread_pool& pool, Work work) {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&pool](auto handler, Work work) {
        auto home = asio::get_associated_executor(handler);
        asio::post(pool, [work = std::move(work), handler = std::move(handler), home]() mutable {
          work();
          asio::post(home, std::move(handler));
        });
      },
      asio::use_awaitable, std::move(work));
}

// A deadline for one read on a socket, of our own rather than the stream's:
// the stream's closes the socket when it passes, and a request cut off by a
// time-out should still get its 408. When the deadline passes while armed,
// the socket's pending operations are cancelled; Disarm() tells whether that
// happened. The timer runs on the socket's executor, so arming, firing and
// disarming never overlap.
//
// A connection arms a deadline for every request it waits for, and nearly
// always disarms it long before it passes. So the timer is left running when
// disarmed, and a later deadline does not move it: when it goes off before
// the deadline of the moment, it is set again for that one. Only a deadline
// earlier than the timer's sets the timer at once.
class Deadline {
 public:
  explicit Deadline(tcp::socket& socket) : socket_(&socket), timer_(socket.get_executor()) {}
  ~Deadline() { state_->armed = false; }

  void Arm(std::chrono::steady_clock::time_point at) {
    state_->armed = true;
    state_->fired = false;
    state_->at = at;
    state_->pressed = nullptr;
    if (!state_->waiting || at < state_->timer_at) Wait(at);
  }
  void ArmFor(int seconds) { Arm(std::chrono::steady_clock::now() + std::chrono::seconds(seconds)); }

  // An idle wait of `seconds` (0: none) that ends after `pressed_seconds`
  // instead when, checked every `pressed_seconds`, `*pressed` holds.
  void ArmIdle(int seconds, int pressed_seconds, const std::atomic<bool>* pressed) {
    const auto now = std::chrono::steady_clock::now();
    const auto at =
        seconds > 0 ? now + std::chrono::seconds(seconds) : std::chrono::steady_clock::time_point::max();
    state_->armed = true;
    state_->fired = false;
    state_->at = at;
    state_->pressed = pressed;
    state_->step = std::chrono::seconds(pressed_seconds);
    state_->pressed_at = now + state_->step;
    const auto first = std::min(at, state_->pressed_at);
    if (!state_->waiting || first < state_->timer_at) Wait(first);
  }

  // Ends the deadline; true when it had passed.
  bool Disarm() {
    bool fired = state_->fired;
    state_->armed = false;
    state_->fired = false;
    return fired;
  }

 private:
  struct State {
    bool armed = false;
    bool fired = false;
    bool waiting = false;  // the timer is set, for timer_at
    std::chrono::steady_clock::time_point at, timer_at;
    std::uint64_t generation = 0;  // of the timer's latest setting
    // An idle wait's shorter end under pressure (ArmIdle); null: none.
    const std::atomic<bool>* pressed = nullptr;
    std::chrono::steady_clock::time_point pressed_at;
    std::chrono::seconds step{0};
  };

  void Wait(std::chrono::steady_clock::time_point at) {
    const std::uint64_t generation = ++state_->generation;
    state_->waiting = true;
    state_->timer_at = at;
    timer_.expires_at(at);  // a setting still waiting is cancelled, and its handler sees a newer generation
    timer_.async_wait(
        [this, state = state_, socket = socket_, generation](const boost::system::error_code& ec) {
          if (state->generation != generation) return;
          state->waiting = false;
          if (ec || !state->armed) return;
          const auto now = std::chrono::steady_clock::now();
          if (state->pressed) {
            const bool cut = now >= state->pressed_at && state->pressed->load(std::memory_order_relaxed);
            if (now < state->at && !cut) return Wait(std::min(state->at, now + state->step));
          } else if (now < state->at) {
            return Wait(state->at);
          }
          state->fired = true;
          boost::system::error_code ignored;
          socket->cancel(ignored);
        });
  }

  tcp::socket* socket_;
  asio::steady_timer timer_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The open connections, in all and per peer, against the engine's caps; and
// what each client holds in buffers over all its connections (answers it has
// not read, bodies being received) against its budget. A client is the peer
// address, or for a connection from a proxy (an uncapped peer) the client the
// proxy names for the request that holds the bytes. The map is touched when a
// connection opens and closes, and the bytes only when a buffer passes a
// threshold (an answer the socket did not take at once, a large body), never
// per byte or per request.
class ConnectionCount {
 public:
  struct Client {
    std::size_t connections = 0;              // direct ones, for the cap
    std::size_t slots = 0;                    // slots counting their bytes here
    std::atomic<std::size_t> held{0};         // bytes; written under mutex_
    std::vector<std::function<void()>> wake;  // connections waiting for `held` to drop
  };

  // A slot for a new connection from `peer`, or nullopt past a cap.
  class Slot {
   public:
    Slot(ConnectionCount* owner, std::string peer, bool proxied, Client* client, std::size_t budget)
        : owner_(owner), peer_(std::move(peer)), proxied_(proxied), client_(client), budget_(budget) {}
    Slot(Slot&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          peer_(std::move(other.peer_)),
          proxied_(other.proxied_),
          client_(std::exchange(other.client_, nullptr)),
          client_key_(std::move(other.client_key_)),
          budget_(other.budget_) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->Release(peer_, proxied_, client_, client_key_);
    }

    // Whether this connection's buffers count against a budget.
    bool Budgeted() const { return budget_ > 0; }
    // A connection from a proxy: its bytes count for the client of the request that holds them.
    bool Proxied() const { return proxied_; }
    // For a proxied connection, counts what follows for `client` (nothing may be held at the moment).
    void Attach(const std::string& client) {
      if (client_ && client == client_key_) return;
      std::lock_guard<std::mutex> lock(owner_->mutex_);
      if (client_) owner_->Detach(client_, client_key_);
      client_key_ = client;
      client_ = &owner_->per_peer_[client_key_];
      ++client_->slots;
    }
    // Whether the client is at its budget, so its connections should not read (a hint, read without the lock).
    bool Full() const {
      return budget_ > 0 && client_ && client_->held.load(std::memory_order_relaxed) >= budget_;
    }
    // Takes `want` bytes of the budget (0: none, only the check) when they fit, or when the client holds
    // nothing (a body larger than the whole budget must still be possible); otherwise registers
    // make_wake() (a callable that only posts) to run when the client's bytes drop, and returns false.
    template <class MakeWake>
    bool Admit(std::size_t want, MakeWake&& make_wake) {
      if (!client_) return true;
      std::lock_guard<std::mutex> lock(owner_->mutex_);
      const std::size_t held = client_->held.load(std::memory_order_relaxed);
      const bool fits = want == 0 ? held < budget_ : held == 0 || held + want <= budget_;
      if (!fits) {
        client_->wake.push_back(make_wake());
        return false;
      }
      owner_->Add(*client_, want, budget_);
      return true;
    }
    // Counts `n` bytes at once, whatever the budget (they are in memory already).
    void Charge(std::size_t n) {
      if (!client_) return;
      std::lock_guard<std::mutex> lock(owner_->mutex_);
      owner_->Add(*client_, n, budget_);
    }
    // Counts `n` bytes unless the client is at its budget already; false then.
    bool TryCharge(std::size_t n) {
      if (!client_) return true;
      std::lock_guard<std::mutex> lock(owner_->mutex_);
      if (client_->held.load(std::memory_order_relaxed) >= budget_) return false;
      owner_->Add(*client_, n, budget_);
      return true;
    }
    // Gives back `n` bytes of Admit or Charge, and wakes the connections waiting.
    void Give(std::size_t n) {
      if (!client_) return;
      std::vector<std::function<void()>> wake;
      {
        std::lock_guard<std::mutex> lock(owner_->mutex_);
        const std::size_t held = client_->held.load(std::memory_order_relaxed);
        client_->held.store(held - n, std::memory_order_relaxed);
        if (held >= budget_ && held - n < budget_) owner_->full_.fetch_sub(1, std::memory_order_relaxed);
        wake.swap(client_->wake);
      }
      for (auto& w : wake) w();
    }

   private:
    ConnectionCount* owner_;
    std::string peer_;  // empty: not counted per peer
    bool proxied_;
    Client* client_;          // the entry its bytes count in; null: none (yet)
    std::string client_key_;  // its key, when attached by Attach
    std::size_t budget_;
  };

  std::optional<Slot> Take(const EngineOptions& o, const std::string& peer) {
    const bool uncapped = o.uncapped_peer && o.uncapped_peer(peer);
    const bool per_peer =
        !uncapped && (o.max_connections_per_client > 0 || o.max_buffered_bytes_per_client > 0);
    const bool budgeted = o.max_buffered_bytes_per_client > 0 && (!uncapped || o.client_of);
    std::lock_guard<std::mutex> lock(mutex_);
    if (o.max_connections > 0 && total_ >= o.max_connections) return std::nullopt;
    Client* client = nullptr;
    if (per_peer) {
      client = &per_peer_[peer];
      if (o.max_connections_per_client > 0 && client->connections >= o.max_connections_per_client) {
        if (client->slots == 0) per_peer_.erase(peer);
        return std::nullopt;
      }
      ++client->connections;
      ++client->slots;
    }
    ++total_;
    Update(o.max_connections);
    return Slot(this, per_peer ? peer : std::string(), uncapped, client,
                budgeted ? o.max_buffered_bytes_per_client : 0);
  }

  // Past 80% of the cap of all connections: idle ones should go sooner.
  const std::atomic<bool>* Pressed() const { return &pressed_; }
  // Whether some client is at its budget (a hint, read without the lock): only then is it worth
  // finding out which client a proxied request comes from.
  bool AnyFull() const { return full_.load(std::memory_order_relaxed) > 0; }

 private:
  void Release(const std::string& peer, bool proxied, Client* client, const std::string& client_key) {
    std::lock_guard<std::mutex> lock(mutex_);
    --total_;
    Update(max_);
    if (proxied) {
      if (client) Detach(client, client_key);
      return;
    }
    if (peer.empty()) return;
    auto it = per_peer_.find(peer);
    if (it == per_peer_.end()) return;
    --it->second.connections;
    if (--it->second.slots == 0) per_peer_.erase(it);
  }
  // Under mutex_.
  void Add(Client& client, std::size_t n, std::size_t budget) {
    const std::size_t held = client.held.load(std::memory_order_relaxed);
    client.held.store(held + n, std::memory_order_relaxed);
    if (held < budget && held + n >= budget) full_.fetch_add(1, std::memory_order_relaxed);
  }
  // Under mutex_.
  void Detach(Client* client, const std::string& key) {
    if (--client->slots == 0) per_peer_.erase(key);
  }
  void Update(std::size_t max) {
    max_ = max;
    pressed_.store(max > 0 && total_ * 5 > max * 4, std::memory_order_relaxed);
  }

  std::mutex mutex_;
  std::size_t total_ = 0;                             // guarded by mutex_
  std::size_t max_ = 0;                               // guarded by mutex_
  std::unordered_map<std::string, Client> per_peer_;  // guarded by mutex_
  std::atomic<bool> pressed_{false};
  std::atomic<std::size_t> full_{0};  // clients at their budget; written under mutex_
};

}  // namespace

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

int DefaultWorkerThreads() { return std::max(16, 4 * UsableCores()); }

struct Engine::Impl {
  explicit Impl(EngineOptions o)
      : options(o),
        io_threads(o.io_threads > 0 ? o.io_threads : UsableCores()),
        worker_threads(o.worker_threads > 0 ? o.worker_threads : DefaultWorkerThreads()),
        pool(worker_threads),
        templates(o.debug) {
    for (int i = 0; i < io_threads; ++i) io.push_back(std::make_unique<IoThread>());
  }

  struct Route {
    std::string method, path;
    HandlersChain handlers;
  };
  struct PlacerEntry {
    std::string method, path;
    Placer placer;
  };

  // One I/O thread: its own context (concurrency hint 1: only this thread
  // runs it, so no strands are needed), and the connections accepted for it.
  struct IoThread {
    asio::io_context ioc{1};
    std::thread thread;
  };

  // Connections, for a graceful shutdown. A Conn's other members are touched
  // only on its I/O thread (`executor`), where its session coroutine runs.
  struct Conn {
    asio::any_io_executor executor;
    beast::tcp_stream* stream = nullptr;        // valid while `alive`
    beast::flat_buffer* buffer = nullptr;       // bytes read but not parsed yet; valid while `alive`
    asio::steady_timer* budget_wait = nullptr;  // set while waiting for the client's budget
    bool busy = false;                          // a request is being served or answered
    bool alive = true;
  };
  std::mutex conns_mutex;
  std::condition_variable conns_gone;
  std::set<std::shared_ptr<Conn>> conns;  // guarded by conns_mutex
  std::atomic<bool> draining{false};

  // Leaves the registry when its session ends (on the connection's thread).
  struct ConnGuard {
    Impl* impl;
    std::shared_ptr<Conn> conn;
    ~ConnGuard() {
      conn->alive = false;
      conn->stream = nullptr;
      conn->buffer = nullptr;
      std::lock_guard<std::mutex> lock(impl->conns_mutex);
      impl->conns.erase(conn);
      impl->conns_gone.notify_all();
    }
  };

  // Ends the connection on its thread; `done` (when given) runs there afterwards. `even_busy`: at
  // once, whatever it is doing. Otherwise only when idle, and then through its session: the pending
  // read is cancelled, and the session closes when that read ends without a byte. A read that has
  // already taken bytes off the socket (its completion queued on this thread) ends with them, and
  // that request is served like any other in flight.
  static void CloseOnItsThread(const std::shared_ptr<Conn>& conn, bool even_busy,
                               std::function<void()> done = {}) {
    asio::post(conn->executor, [conn, even_busy, done = std::move(done)] {
      beast::error_code ec;
      if (conn->alive && conn->budget_wait) conn->budget_wait->cancel();  // it reads nothing: it ends
      if (conn->alive && even_busy) {
        conn->stream->socket().shutdown(tcp::socket::shutdown_both, ec);
        conn->stream->socket().close(ec);
      } else if (conn->alive && !conn->busy) {
        // Bytes of a request already here (read in part, or waiting in the socket) make it a request
        // in flight: it is read and answered, and the connection closes after that.
        bool request_here = conn->buffer->size() > 0 || conn->stream->socket().available(ec) > 0;
        if (!request_here) conn->stream->socket().cancel(ec);
      }
      if (done) done();
    });
  }

  EngineOptions options;
  int io_threads;
  int worker_threads;
  std::vector<std::unique_ptr<IoThread>> io;
  std::size_t next_io = 0;  // round robin at accept (only the accepting thread uses it)
  asio::thread_pool pool;   // the blocking pool
  TemplateSet templates;
  HandlersChain middleware;
  std::vector<Route> routes;            // until Start() builds the router
  std::vector<PlacerEntry> placements;  // until Start() resolves them into `placers`
  Router router;
  std::unordered_map<const HandlersChain*, Placer> placers;  // by the router's chain of the route
  std::optional<tcp::acceptor> acceptor;
  ConnectionCount connections;
  std::mutex stop_mutex;
  bool stopped = false;

  void Debug(std::string_view text) const {
    if (!options.debug) return;
    std::string line = base::CurrentLogFormat() == base::LogFormat::kJson
                           ? base::JsonLine("debug", text, {{"component", base::JsonString("http")}})
                           : "[HTTP-debug] " + std::string(text) + "\n";
    base::WriteLog(stdout, line);
  }

  void Fault(Context& c, std::string_view what) {
    base::Log("http: unhandled fault in", c.Method(), c.Path() + ":", what);
    if (!c.Written()) {
      c.response().status = 500;
      c.response().body.clear();
      c.MarkWritten();
    }
  }

  // Where the request runs, and what runs: on the I/O thread that read it.
  Placement Place(Context& c, Router::Match& m) {
    if (!m.handlers) return Placement::kIoThread;  // the middleware alone, or a redirect
    c.SetParams(std::move(m.params));
    auto it = placers.find(m.handlers);
    if (it == placers.end()) return Placement::kPool;
    try {
      return it->second(c);
    } catch (...) { return Placement::kPool; }
  }

  // The whole life of one request past its parsing and placing.
  void Serve(Context& c, const Router::Match& m) {
    try {
      if (m.handlers) {
        c.SetHandlers(m.handlers);
        c.Next();
      } else if (!m.redirect_path.empty()) {
        int code = c.Method() == "GET" ? 301 : 307;
        std::string location = m.redirect_path;
        if (!c.request().raw_query.empty()) location += "?" + c.request().raw_query;
        // Paths only: the query may carry credentials (a mailed token, an OAuth code).
        Debug("redirecting request " + std::to_string(code) + ": " + c.request().raw_path + " --> " +
              m.redirect_path);
        c.Redirect(code, location);
      } else {
        c.Status(404);
        c.SetHandlers(&middleware);
        c.Next();
        if (!c.Written() && c.response().status == 404) c.String(404, "404 page not found");
      }
    } catch (const std::exception& e) { Fault(c, e.what()); } catch (...) {
      Fault(c, "unknown exception");
    }
  }

  // Bytes counted against a client's budget while it lives.
  class Held {
   public:
    Held() = default;
    Held(ConnectionCount::Slot* slot, std::size_t n, bool admitted = false) : slot_(slot), n_(slot ? n : 0) {
      if (n_ > 0 && !admitted) slot_->Charge(n_);
    }
    Held(const Held&) = delete;
    Held& operator=(Held&& other) noexcept {
      Drop();
      slot_ = std::exchange(other.slot_, nullptr);
      n_ = std::exchange(other.n_, 0);
      return *this;
    }
    ~Held() { Drop(); }

   private:
    void Drop() {
      if (n_ > 0) slot_->Give(n_);
      n_ = 0;
    }
    ConnectionCount::Slot* slot_ = nullptr;
    std::size_t n_ = 0;
  };

  enum class Budget { kAdmitted, kEnd, kTimedOut };

  // Waits until `want` bytes fit the client's budget (0: until the client is
  // under it) and takes them, for at most until `until`. kEnd when the
  // connection is to end instead (shutting down, or closed while it waited).
  asio::awaitable<Budget> WaitForBudget(
      ConnectionCount::Slot& slot, const std::shared_ptr<Conn>& conn, asio::steady_timer& timer,
      std::size_t want,
      std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max()) {
    auto make_wake = [&conn] {
      return [weak = std::weak_ptr<Conn>(conn), executor = conn->executor] {
        asio::post(executor, [weak] {
          if (auto c = weak.lock(); c && c->alive && c->budget_wait) c->budget_wait->cancel();
        });
      };
    };
    while (!slot.Admit(want, make_wake)) {
      conn->budget_wait = &timer;
      timer.expires_at(until);
      auto [ec] = co_await timer.async_wait(kUseTuple);
      conn->budget_wait = nullptr;
      if (draining.load() || !conn->stream->socket().is_open()) co_return Budget::kEnd;
      if (!ec) co_return Budget::kTimedOut;  // it passed `until` (a wake-up cancels the wait)
    }
    co_return Budget::kAdmitted;
  }

  // The answer in one write: the head from the connection's buffer, then the
  // body as it is. Most answers fit in the socket's send buffer and go at
  // once; only what does not waits for the client to read, for at most
  // `timeout_seconds` (0: no limit).
  asio::awaitable<bool> WriteResponse(beast::tcp_stream& stream, std::string& head, const Request& req,
                                      const Response& out, bool keep_alive, int timeout_seconds,
                                      ConnectionCount::Slot& slot) {
    WriteHead(head, req, out, keep_alive);
    const bool bodiless = out.status < 200 || out.status == 204 || out.status == 304;
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::const_buffer()};
    if (!bodiless && req.method != "HEAD") buffers[1] = asio::buffer(out.body);
    beast::error_code ec;
    const std::size_t sent = stream.socket().write_some(buffers, ec);  // the socket does not block
    if (!ec && sent == asio::buffer_size(buffers)) co_return true;
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(buffers);
    rest.consume(ec ? 0 : sent);
    if (timeout_seconds > 0) stream.expires_after(std::chrono::seconds(timeout_seconds));
    // The client is not reading: until it does, the whole answer counts against its budget. One that
    // holds its budget in answers already (answers made at once on several connections) does not get
    // this one kept as well: the connection closes, and its memory goes now.
    Held held;
    if (slot.Budgeted()) {
      if (slot.Proxied()) slot.Attach(options.client_of(req));
      const std::size_t n = head.size() + out.body.size();
      if (!slot.TryCharge(n)) co_return false;
      held = Held(&slot, n, true);
    }
    auto [wec, n] = co_await asio::async_write(stream, rest, kUseTuple);
    co_return !wec;
  }

  // An error answer sent before the request reached the chain; the connection closes after it.
  asio::awaitable<void> Refuse(beast::tcp_stream& stream, bhttp::status status, std::string_view text) {
    stream.expires_after(std::chrono::seconds(5));  // a client that reads nothing does not keep us
    bhttp::response<bhttp::string_body> res(status, 11);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.set(bhttp::field::date, HttpDateNow());
    res.body() = text;
    res.prepare_payload();
    res.keep_alive(false);
    auto [ec, n] = co_await bhttp::async_write(stream, res, kUseTuple);
    if (ec) co_return;
    // The client may still be sending the body: closing now would reset the
    // connection and could destroy the answer before the client reads it. So
    // stop sending, then read and drop what comes for a moment before closing.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(std::chrono::seconds(1));
    std::array<char, 16384> sink;
    for (;;) {
      auto [rec, rn] = co_await stream.async_read_some(asio::buffer(sink), kUseTuple);
      if (rec) break;
    }
  }

  // One connection, on its I/O thread, from accept to close; `slot` holds
  // its place under the caps until the session ends.
  asio::awaitable<void> Session(tcp::socket socket, ConnectionCount::Slot slot, std::string peer) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    {
      // Writes are tried at once and wait only for what does not fit (WriteResponse).
      beast::error_code ec;
      stream.socket().non_blocking(true, ec);
    }
    auto conn = std::make_shared<Conn>();
    conn->executor = stream.get_executor();
    conn->stream = &stream;
    conn->buffer = &buffer;
    {
      std::lock_guard<std::mutex> lock(conns_mutex);
      conns.insert(conn);
    }
    ConnGuard guard{this, conn};
    std::string head;  // the serialised head of each answer, its capacity kept from one to the next
    KeptBuffers kept;  // the buffers of the messages of the previous exchange
    bool answered = false;
    Deadline deadline(stream.socket());
    asio::steady_timer budget_timer(stream.get_executor());
    // The first request's head is timed from the accept; a later one's from its first byte.
    auto head_started = std::chrono::steady_clock::now();
    for (bool first = true;; first = false) {
      conn->busy = false;
      beast::error_code aec;
      // Shutting down: no further request on this connection. One that has not sent its first
      // request yet was accepted before the listener closed; that request may still be on the
      // way, and gets a second to arrive.
      const bool draining_now = draining.load();
      if (draining_now && answered) {
        stream.socket().shutdown(tcp::socket::shutdown_send, aec);
        co_return;
      }
      // A client at its budget gets no further answer until it reads those it has.
      if (slot.Full() && co_await WaitForBudget(slot, conn, budget_timer, 0) != Budget::kAdmitted) co_return;
      Held body_held;  // a large body being received, until its exchange is over
      Request req;
      kept.Give(req);
      RequestParser parser(req);
      parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
      parser.body_limit(options.max_body_bytes);
      stream.expires_never();
      if (!first && buffer.size() == 0) {
        // Keep-alive, between requests: wait for the next one's first byte.
        if (options.max_connections > 0) {
          deadline.ArmIdle(options.idle_timeout_seconds, std::max(options.pressed_idle_timeout_seconds, 1),
                           connections.Pressed());
        } else if (options.idle_timeout_seconds > 0) {
          deadline.ArmFor(options.idle_timeout_seconds);
        }
        auto [iec, in] = co_await stream.async_read_some(buffer.prepare(4096), kUseTuple);
        deadline.Disarm();
        if (iec) co_return;  // closed, reset or idle too long: nothing to answer
        buffer.commit(in);
      }
      if (!first) head_started = std::chrono::steady_clock::now();
      beast::error_code ec;
      parser.eager(false);  // as async_read_header: the head only
      if (!ParseBuffered(buffer, parser, ec, [](const RequestParser& p) { return p.is_header_done(); })) {
        if (draining_now && buffer.size() == 0 && stream.socket().available(aec) == 0) {
          deadline.ArmFor(1);
        } else if (options.header_timeout_seconds > 0) {
          deadline.Arm(head_started + std::chrono::seconds(options.header_timeout_seconds));
        }
        auto [hec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kUseTuple);
        ec = hec;
        conn->busy = true;
        if (deadline.Disarm()) {
          // Cut off: answered when part of a head came, closed when nothing did.
          if (buffer.size() == 0 && !parser.got_some()) co_return;
          co_return co_await Refuse(stream, bhttp::status::request_timeout, "408 Request Timeout");
        }
      }
      conn->busy = true;
      if (ec == bhttp::error::header_limit)
        co_return co_await Refuse(stream, bhttp::status::request_header_fields_too_large,
                                  "431 Request Header Fields Too Large");
      if (ec == bhttp::error::body_limit)
        co_return co_await Refuse(stream, bhttp::status::payload_too_large, "413 Request Entity Too Large");
      if (IsMalformed(ec)) {
        co_return co_await Refuse(stream, bhttp::status::bad_request, "400 Bad Request");
      }
      if (ec) co_return;  // closed, reset or timed out

      req.remote_address = peer;
      // A client that came to its budget while this request was on its way (or, through a proxy,
      // whose client is known only now) gets no further answer either.
      if (slot.Budgeted() && connections.AnyFull()) {
        if (slot.Proxied()) slot.Attach(options.client_of(req));
        if (slot.Full() && co_await WaitForBudget(slot, conn, budget_timer, 0) != Budget::kAdmitted)
          co_return;
      }
      // Beast checks a declared Content-Length against body_limit while
      // reading the head, so an oversized body has been refused above.
      // The wait for room in the budget counts as receiving the body, under its time-out.
      std::optional<std::chrono::steady_clock::time_point> body_started;
      if (slot.Budgeted() && !parser.is_done()) {
        const std::size_t want = parser.content_length() ? static_cast<std::size_t>(*parser.content_length())
                                                         : options.max_body_bytes;
        if (want > kKeptBufferBytes) {
          if (slot.Proxied()) slot.Attach(options.client_of(req));
          body_started = std::chrono::steady_clock::now();
          const auto until = options.body_timeout_seconds > 0
                                 ? *body_started + std::chrono::seconds(options.body_timeout_seconds)
                                 : std::chrono::steady_clock::time_point::max();
          switch (co_await WaitForBudget(slot, conn, budget_timer, want, until)) {
            case Budget::kAdmitted: break;
            case Budget::kEnd: co_return;
            case Budget::kTimedOut:
              co_return co_await Refuse(stream, bhttp::status::request_timeout, "408 Request Timeout");
          }
          body_held = Held(&slot, want, true);
        }
      }
      if (beast::iequals(req.headers.Get("Expect"), "100-continue")) {
        bhttp::response<bhttp::empty_body> cont(bhttp::status::continue_, 11);
        auto [wec, wn] = co_await bhttp::async_write(stream, cont, kUseTuple);
        if (wec) co_return;
      }
      if (!parser.is_done()) {
        beast::error_code bec;
        parser.eager(true);  // as async_read: the rest of the message
        if (!ParseBuffered(buffer, parser, bec, [](const RequestParser& p) { return p.is_done(); })) {
          if (options.body_timeout_seconds > 0 && body_started) {
            deadline.Arm(*body_started + std::chrono::seconds(options.body_timeout_seconds));
          } else if (options.body_timeout_seconds > 0) {
            deadline.ArmFor(options.body_timeout_seconds);
          }
          auto [rec, bn] = co_await bhttp::async_read(stream, buffer, parser, kUseTuple);
          bec = rec;
          if (deadline.Disarm()) {
            // What came of the body goes now, not when the connection object does.
            std::string().swap(req.body);
            co_return co_await Refuse(stream, bhttp::status::request_timeout, "408 Request Timeout");
          }
        }
        if (bec == bhttp::error::body_limit)
          co_return co_await Refuse(stream, bhttp::status::payload_too_large, "413 Request Entity Too Large");
        if (IsMalformed(bec)) {
          co_return co_await Refuse(stream, bhttp::status::bad_request, "400 Bad Request");
        }
        if (bec) co_return;
      }
      stream.expires_never();

      SplitTarget(req.target, req.raw_path, req.raw_query);
      auto decoded = PercentDecode(req.raw_path, false);
      if (!decoded)
        co_return co_await Refuse(stream, bhttp::status::bad_request, "400 Bad Request: invalid URL escape");
      req.path = std::move(*decoded);
      bool keep_alive = parser.keep_alive();

      Context context(std::move(req), &templates);
      kept.Give(context.response());
      Router::Match match = router.Find(context.Method(), context.request().raw_path);
      if (Place(context, match) == Placement::kIoThread) {
        Serve(context, match);
      } else {
        co_await RunOnPool(pool, [this, &context, &match] { Serve(context, match); });
      }
      // The answer of a request in flight at shutdown is the connection's last.
      keep_alive = keep_alive && !draining.load();
      answered = true;
      if (!co_await WriteResponse(stream, head, context.request(), context.response(), keep_alive,
                                  options.body_timeout_seconds, slot)) {
        co_return;
      }
      kept.Take(context.request(), context.response());
      if (!keep_alive) {
        beast::error_code sec;
        stream.socket().shutdown(tcp::socket::shutdown_send, sec);
        co_return;
      }
    }
  }

  // Accepts on the first I/O thread and hands each connection to the next
  // I/O thread in turn; the connection's socket is bound to that thread's context.
  asio::awaitable<void> Accept() {
    // Failed accepts are logged once per episode. Near the descriptor limit
    // the listener flaps (a descriptor freed, one accept, the limit again),
    // so an episode ends only after a minute without a failed accept.
    constexpr auto kEpisodeGap = std::chrono::minutes(1);
    std::optional<std::chrono::steady_clock::time_point> last_failure;
    for (;;) {
      IoThread& home = *io[next_io];
      next_io = (next_io + 1) % io.size();
      auto [ec, socket] = co_await acceptor->async_accept(home.ioc, kUseTuple);
      if (!ec && !acceptor->is_open()) {
        // Accepted just before the listening socket closed (a shutdown): served as any other.
        Spawn(std::move(socket));
        co_return;
      }
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      if (ec) {
        // Out of descriptors and the like: pause instead of spinning, and say so once.
        const auto now = std::chrono::steady_clock::now();
        if (!last_failure || now - *last_failure >= kEpisodeGap) {
          base::Log("http: accept:", ec.message() + "; pausing new connections until it passes");
        }
        last_failure = now;
        asio::steady_timer timer(io[0]->ioc, std::chrono::milliseconds(100));
        co_await timer.async_wait(kUseTuple);
        continue;
      }
      Spawn(std::move(socket));
    }
  }

  // Starts the session of an accepted connection (on the accepting thread).
  void Spawn(tcp::socket socket) {
    std::string peer = PeerAddress(socket);
    std::optional<ConnectionCount::Slot> slot = connections.Take(options, peer);
    if (!slot) return;  // past a cap: the socket closes here
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, Session(std::move(socket), std::move(*slot), std::move(peer)), asio::detached);
  }

  // Stops every I/O thread; what is in flight on them is dropped.
  void StopAll() {
    for (auto& t : io) t->ioc.stop();
  }
};

Engine::Engine(EngineOptions options) : impl_(std::make_unique<Impl>(options)) {
  impl_->Debug("[WARNING] Running in debug mode. Switch to release mode in production.");
}

Engine::~Engine() {
  Stop();
  Wait();
  impl_->pool.join();
  // The connections still open end with their contexts, which the acceptor must not outlive.
  impl_->acceptor.reset();
  impl_->io.clear();
}

bool Engine::debug() const { return impl_->options.debug; }
const EngineOptions& Engine::options() const { return impl_->options; }

void Engine::UseOne(Handler handler) { impl_->middleware.push_back(std::move(handler)); }

void Engine::Handle(std::string_view method, std::string_view path, HandlersChain handlers) {
  char line[512];
  std::snprintf(line, sizeof line, "%-6.*s %-25.*s --> %zu handlers", static_cast<int>(method.size()),
                method.data(), static_cast<int>(path.size()), path.data(),
                impl_->middleware.size() + handlers.size());
  impl_->Debug(line);
  impl_->routes.push_back({std::string(method), std::string(path), std::move(handlers)});
}

void Engine::Place(std::string_view method, std::string_view path, Placer placer) {
  impl_->placements.push_back({std::string(method), std::string(path), std::move(placer)});
}

void Engine::Static(std::string_view prefix, std::string dir) {
  std::string base(prefix);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string pattern = (base == "/" ? "" : base) + "/*filepath";
  Handler handler = StaticHandler(base, std::move(dir));
  Handle("GET", pattern, {handler});
  Handle("HEAD", pattern, {handler});
}

base::Status Engine::LoadTemplates(const std::string& pattern) { return impl_->templates.Load(pattern); }

void Engine::DebugPrint(std::string_view text) const { impl_->Debug(text); }

base::Result<std::uint16_t> Engine::Start(std::string_view port_text) {
  int port = -1;
  auto [p, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || perr != std::errc() || p != port_text.data() + port_text.size() || port < 0 ||
      port > 65535) {
    return base::Fail("listen tcp: address " + std::string(port_text) + ": invalid port");
  }
  for (Impl::Route& r : impl_->routes) {
    // The chain's first step names the route for the handlers after it (metrics by route).
    auto pattern = std::make_shared<const std::string>(r.path);
    HandlersChain chain{[pattern](Context& c) { c.SetRoute(*pattern); }};
    chain.insert(chain.end(), impl_->middleware.begin(), impl_->middleware.end());
    chain.insert(chain.end(), r.handlers.begin(), r.handlers.end());
    if (auto s = impl_->router.Add(r.method, r.path, std::move(chain)); !s) return base::Fail(s.error());
  }
  impl_->routes.clear();
  for (Impl::PlacerEntry& p : impl_->placements) {
    // A route's own pattern finds the route: ":name" and "*name" match their parameter.
    Router::Match m = impl_->router.Find(p.method, p.path);
    if (!m.handlers || impl_->placers.contains(m.handlers)) {
      return base::Fail("placer for " + p.method + " " + p.path + ": no such route, or placed twice");
    }
    impl_->placers.emplace(m.handlers, std::move(p.placer));
  }
  impl_->placements.clear();

  boost::system::error_code ec;
  asio::io_context& accept_context = impl_->io[0]->ioc;
  tcp::acceptor acceptor(accept_context);
  tcp::endpoint endpoint(asio::ip::address_v6::any(), static_cast<std::uint16_t>(port));
  if (!impl_->options.bind_address.empty()) {
    asio::ip::address address = asio::ip::make_address(impl_->options.bind_address, ec);
    if (ec) return base::Fail("listen: not an IP address: \"" + impl_->options.bind_address + "\"");
    endpoint = tcp::endpoint(address, static_cast<std::uint16_t>(port));
    acceptor.open(endpoint.protocol(), ec);
  } else {
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  if (ec && impl_->options.bind_address.empty()) {  // no IPv6 on this machine
    ec.clear();
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), static_cast<std::uint16_t>(port));
    acceptor = tcp::acceptor(accept_context);
    acceptor.open(endpoint.protocol(), ec);
  }
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail("listen tcp :" + std::string(port_text) + ": " + ec.message());
  std::uint16_t bound = acceptor.local_endpoint().port();
  impl_->acceptor.emplace(std::move(acceptor));
  impl_->Debug("Listening and serving HTTP on :" + std::to_string(bound));
  if (impl_->options.on_listening) impl_->options.on_listening(bound);

  asio::co_spawn(accept_context, impl_->Accept(), asio::detached);
  for (auto& t : impl_->io) {
    Impl::IoThread* self = t.get();
    self->thread = std::thread([self] {
      auto work = asio::make_work_guard(self->ioc);  // idle until a connection comes
      self->ioc.run();
    });
  }
  return bound;
}

void Engine::Wait() {
  for (auto& t : impl_->io) {
    if (t->thread.joinable()) t->thread.join();
  }
}

void Engine::Stop() {
  std::lock_guard<std::mutex> lock(impl_->stop_mutex);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->StopAll();
}

std::size_t Engine::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& impl = *impl_;
  if (impl.draining.exchange(true) || !impl.acceptor || impl.io.empty()) return 0;
  // No new connections: the listening socket goes, so connecting is refused.
  // Connections the kernel completed before that (in the listen backlog) would
  // be reset by the close: they are taken first, and their request is served.
  auto closed = std::make_shared<std::promise<void>>();
  asio::post(impl.io[0]->ioc, [&impl, closed] {  // the accepting thread
    beast::error_code ec;
    impl.acceptor->non_blocking(true, ec);
    for (;;) {
      Impl::IoThread& home = *impl.io[impl.next_io];
      impl.next_io = (impl.next_io + 1) % impl.io.size();
      tcp::socket socket(home.ioc);
      impl.acceptor->accept(socket, ec);
      if (ec) break;
      impl.Spawn(std::move(socket));
    }
    impl.acceptor->close(ec);
    closed->set_value();
  });
  closed->get_future().wait_until(deadline);
  std::unique_lock<std::mutex> lock(impl.conns_mutex);
  for (const auto& conn : impl.conns) Impl::CloseOnItsThread(conn, false);  // idle keep-alives
  impl.conns_gone.wait_until(lock, deadline, [&impl] { return impl.conns.empty(); });
  std::size_t left = impl.conns.size();
  // Cut what is still busy, and wait (briefly) until each cut has happened before the I/O threads stop.
  struct Pending {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t count = 0;
  };
  auto pending = std::make_shared<Pending>();
  pending->count = left;
  for (const auto& conn : impl.conns) {
    Impl::CloseOnItsThread(conn, true, [pending] {
      std::lock_guard<std::mutex> l(pending->mutex);
      if (--pending->count == 0) pending->cv.notify_all();
    });
  }
  lock.unlock();
  {
    std::unique_lock<std::mutex> l(pending->mutex);
    pending->cv.wait_for(l, std::chrono::seconds(1), [&] { return pending->count == 0; });
  }
  Stop();
  return left;
}

base::Status Engine::Run(std::string_view port) {
  auto bound = Start(port);
  if (!bound) return base::Fail(bound.error());
  Wait();
  return {};
}

}  // namespace http
