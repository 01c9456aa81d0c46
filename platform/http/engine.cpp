#include "http/engine.h"

#include <sched.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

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
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/log_format.h"
#include "base/log_writer.h"
#include "http/connection_count.h"
#include "http/deadline.h"
#include "http/request_reader.h"
#include "http/response_head.h"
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
    connections.OnFallBack(kTrimAfterClosing, [this] { GiveBackMemory(); });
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
  // The thread that accepts, and serves no connection: Asio keeps the state of every descriptor it
  // registered, for the next socket, and allocates it here. Kept apart from any connection's
  // memory, those small pieces leave the I/O threads' heaps free to be given back whole.
  std::unique_ptr<IoThread> accepting = std::make_unique<IoThread>();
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

  // Memory of closed connections goes back to the system once this many fewer are open than at
  // the high point before (an idle connection holds some 12 KiB: 256 of them are 3 MiB).
  static constexpr std::size_t kTrimAfterClosing = 256;
  std::atomic<bool> trim_queued{false};

  // Freed memory stays with the process: glibc returns it by itself only from the top of a heap,
  // and the chunks of thousands of closed connections lie below the few still in use, in the heap
  // of each I/O thread. malloc_trim gives back every free page of every heap. It runs on the
  // blocking pool, one at a time, and one queued while it runs covers what closed meanwhile.
  void GiveBackMemory() {
    if (trim_queued.exchange(true)) return;
    asio::post(pool, [this] {
      trim_queued.store(false);
#if defined(__GLIBC__)
      malloc_trim(0);
#endif
    });
  }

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
    const bool bodiless = Bodiless(out.status);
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
    HeldBytes held;
    if (slot.Budgeted()) {
      if (slot.Proxied()) slot.Attach(options.client_of(req));
      const std::size_t n = head.size() + out.body.size();
      if (!slot.TryCharge(n)) co_return false;
      held = HeldBytes(&slot, n, true);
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
  // its place under the caps until the session ends. The pieces are in files
  // of their own: reading a request (request_reader.h), the head of an answer
  // (response_head.h), the read deadlines (deadline.h), the caps and budgets
  // (connection_count.h). What is left here is the order of an exchange:
  // draining, the waits for the budget, 100-continue, refusals, and the
  // buffers kept from one exchange for the next.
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
      HeldBytes body_held;  // a large body being received, until its exchange is over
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
                           &slot);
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
      parser.eager(false);  // the head only
      if (!ParseBuffered(buffer, parser, ec, HeadDone)) {
        std::optional<Deadline::Clock::time_point> until;
        if (draining_now && buffer.size() == 0 && stream.socket().available(aec) == 0) {
          until = Deadline::Clock::now() + std::chrono::seconds(1);
        } else if (options.header_timeout_seconds > 0) {
          until = head_started + std::chrono::seconds(options.header_timeout_seconds);
        }
        const RequestRead read = co_await ReadHead(stream, buffer, parser, deadline, until);
        ec = read.ec;
        conn->busy = true;
        if (read.timed_out) {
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
          body_held = HeldBytes(&slot, want, true);
        }
      }
      if (beast::iequals(req.headers.Get("Expect"), "100-continue")) {
        bhttp::response<bhttp::empty_body> cont(bhttp::status::continue_, 11);
        auto [wec, wn] = co_await bhttp::async_write(stream, cont, kUseTuple);
        if (wec) co_return;
      }
      if (!parser.is_done()) {
        beast::error_code bec;
        parser.eager(true);  // the rest of the message
        if (!ParseBuffered(buffer, parser, bec, MessageDone)) {
          std::optional<Deadline::Clock::time_point> until;
          if (options.body_timeout_seconds > 0) {
            until = body_started.value_or(Deadline::Clock::now()) +
                    std::chrono::seconds(options.body_timeout_seconds);
          }
          const RequestRead read = co_await ReadBody(stream, buffer, parser, deadline, until);
          bec = read.ec;
          if (read.timed_out) {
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

  // Accepts on the accepting thread and hands each connection to the next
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
        asio::steady_timer timer(accepting->ioc, std::chrono::milliseconds(100));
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
    // The session starts on its I/O thread, so that what it allocates (its frame first) comes from
    // that thread's heap, not from the accepting thread's between the descriptors' states.
    asio::post(executor, [this, executor, socket = std::move(socket), slot = std::move(*slot),
                          peer = std::move(peer)]() mutable {
      asio::co_spawn(executor, Session(std::move(socket), std::move(slot), std::move(peer)), asio::detached);
    });
  }

  // Stops every I/O thread and the accepting one; what is in flight on them is dropped.
  void StopAll() {
    accepting->ioc.stop();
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
  // The connections still open end with their contexts, which the acceptor, and the accept in
  // flight (its socket is bound to an I/O thread's context), must not outlive.
  impl_->acceptor.reset();
  impl_->accepting.reset();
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
  asio::io_context& accept_context = impl_->accepting->ioc;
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
  impl_->accepting->thread = std::thread([&accept_context] {
    auto work = asio::make_work_guard(accept_context);
    accept_context.run();
  });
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
  if (impl_->accepting->thread.joinable()) impl_->accepting->thread.join();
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
  asio::post(impl.accepting->ioc, [&impl, closed] {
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
