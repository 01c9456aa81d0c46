// The HTTP/1.1 server: routes, a chain of middleware, HTML templates and the
// listener. Plain HTTP (no TLS), keep-alive, pipelined requests answered in
// order, many connections at once.
//
//   http::Engine engine({.debug = false});
//   engine.Use(http::Logger({.tag = "APP"}), http::Recovery());
//   engine.GET("/users/:id", [](http::Context& c) { c.String(200, c.Param("id")); });
//   engine.Static("/assets", "public");
//   if (auto s = engine.LoadTemplates("templates/*"); !s) { ... s.error().message() ... }
//   auto s = engine.Run("8080");   // blocks while serving; returns only on failure or Stop()
//
// Threads: `io_threads` I/O threads, each with an I/O context of its own; a
// connection belongs to one of them (round robin at accept) for its whole
// life. Where a request's chain runs is its route's Placement: on the I/O
// thread that read it (run to completion: nothing in it may block for long,
// or the other connections of that thread wait), or on the blocking pool of
// `worker_threads` threads, from which the answer goes back to the I/O thread.
// A route runs on the pool unless Place() gives it a placer; requests that
// match no route (the middleware alone, a trailing-slash redirect) run on the
// I/O thread, so middleware must not block. Set up routes, placers,
// middleware and templates before Start(); afterwards they are only read,
// from every thread.
//
// Requests that match no route: when the path differs from a route of the same
// method only by a trailing "/", the answer is a redirect to it (301 for GET,
// 307 otherwise; the query is kept; the middleware does not run). Otherwise
// the middleware chain runs and, when nothing was written, the answer is 404
// "404 page not found" (text/plain). Another method on a registered path is
// a 404 too (there is no 405).
//
// Faults: an exception escaping the chain is logged and answered 500 with an
// empty body (Recovery() in the chain does this earlier, with the request
// logged). A request body above `max_body_bytes` is answered 413 from its
// headers, before the body is read, and the connection is closed. When
// accepting fails (no file descriptor left), the listener pauses briefly
// and tries again, with one log line for the whole episode.
//
// Answers: Content-Length and Date are set by the engine. A HEAD request gets
// the head of its answer without the body; its Content-Length is the
// handler's own Content-Length header when it set one (static files do), else
// the body's size. Every route's chain is the middleware (all Use() calls,
// before or after the route) followed by the route's handlers.
//
// Debug mode prints diagnostics to standard output, each line prefixed with
// "[HTTP-debug] ": a warning at construction, every route as it is added, the
// address listened on, every trailing-slash redirect (its paths; the query,
// which may hold credentials, is left out). Templates are re-read at
// every rendering in debug mode, parsed once in release mode.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/context.h"

namespace http {

struct EngineOptions {
  bool debug = true;                               // false: release mode
  int io_threads = 0;                              // 0: the number of usable cores
  int worker_threads = 0;                          // the blocking pool; 0: DefaultWorkerThreads()
  std::size_t max_body_bytes = 32u * 1024 * 1024;  // larger request bodies get 413
  std::size_t max_header_bytes = 64u * 1024;       // larger request heads get 431
  // Time-outs of a connection (0: none). Past one, the connection is closed;
  // a request head or body cut off is answered 408 first. The head's runs
  // from its first byte (for a connection's first request, from the accept)
  // to its end; the body's over the whole body, and over writing an answer.
  int header_timeout_seconds = 0;
  int body_timeout_seconds = 0;
  int idle_timeout_seconds = 0;  // a keep-alive connection waiting for its next request
  // Open connections at most, in all and per peer address (0: no cap); a
  // connection past a cap is closed at once. Peers for which
  // `uncapped_peer` answers true (proxies in front of us) have no cap of their own.
  // Past 80% of `max_connections`, a keep-alive connection idle for
  // `pressed_idle_timeout_seconds` is closed, whatever `idle_timeout_seconds` says.
  std::size_t max_connections = 0;
  int pressed_idle_timeout_seconds = 5;
  std::size_t max_connections_per_client = 0;
  // Bytes one client may hold in the server's buffers over all its
  // connections (0: no bound): answers it has not read yet (what the socket
  // did not take at once) and request bodies being received (above 16 KiB;
  // a chunked one counts as `max_body_bytes`). While its answers fill the
  // budget, none of its connections reads a further request; a body waits
  // until it fits, or until the client holds nothing else. An answer that
  // finds the budget full already (answers made at once on several
  // connections) is not kept: its connection closes.
  std::size_t max_buffered_bytes_per_client = 0;
  // Peers with no cap and no budget of their own (proxies in front of us).
  std::function<bool(std::string_view peer)> uncapped_peer = nullptr;
  // Runs once with the port bound, after the socket listens and before the
  // first connection is accepted (what depends on a port chosen by "0").
  std::function<void(std::uint16_t port)> on_listening = nullptr;
  // The address to listen on ("127.0.0.1", "::1", "0.0.0.0"); empty: every
  // address of the machine, IPv6 and IPv4.
  std::string bind_address{};
  // The client a proxy names for a request (X-Forwarded-For as the limits
  // read it): on a connection from an uncapped peer, the bytes held for a
  // request count for it. Asked only when bytes are to be counted. Unset:
  // such connections have no budget.
  std::function<std::string(const Request&)> client_of = nullptr;
};

// Usable cores of this process (its CPU affinity), at least 1.
int UsableCores();
// The blocking pool's default size: 4 per usable core, at least 16.
int DefaultWorkerThreads();

// Where a request's chain runs (see the top).
enum class Placement {
  kIoThread,  // on the I/O thread that read the request, to completion
  kPool,      // on the blocking pool
};

// Chooses the Placement of one request of a route, on the I/O thread, before
// the chain runs (the route's path parameters are already set). It must be
// cheap and must not block; it may leave request-scoped values (Context::Set)
// for the handlers, to spare them work already done. An exception from it
// places the request on the pool.
using Placer = std::function<Placement(Context&)>;

class Engine {
 public:
  explicit Engine(EngineOptions options = {});
  ~Engine();  // stops serving and joins every thread
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  bool debug() const;
  const EngineOptions& options() const;

  // Appends middleware to the chain of every request (matched or not).
  template <class... H>
  void Use(H&&... handlers) {
    (UseOne(Handler(std::forward<H>(handlers))), ...);
  }

  // Adds a route. `path` is made of "/"-separated segments: literal text,
  // ":name" (one non-empty segment) or, as the last one, "*name" (the rest of
  // the path from the "/" before it, at least "/"). A literal segment wins
  // over a parameter there. An invalid or conflicting route is reported by
  // Start()/Run(), and the engine then refuses to serve.
  void Handle(std::string_view method, std::string_view path, HandlersChain handlers);
  template <class... H>
  void GET(std::string_view path, H&&... handlers) {
    Handle("GET", path, {Handler(std::forward<H>(handlers))...});
  }
  template <class... H>
  void POST(std::string_view path, H&&... handlers) {
    Handle("POST", path, {Handler(std::forward<H>(handlers))...});
  }
  template <class... H>
  void HEAD(std::string_view path, H&&... handlers) {
    Handle("HEAD", path, {Handler(std::forward<H>(handlers))...});
  }

  // Gives the route added with Handle(method, path, ...) a placer (at most
  // one; a route without one runs on the pool). A placer for a route that was
  // never added is reported by Start()/Run().
  void Place(std::string_view method, std::string_view path, Placer placer);

  // Serves the files below `dir` at `prefix` + "/*filepath" for GET and HEAD
  // (see static_files.h).
  void Static(std::string_view prefix, std::string dir);

  // Parses every file matching the glob `pattern` as an HTML template named by
  // its file name. Fails with the template engine's message when nothing
  // matches or a file does not parse (or lacks an {{%AUTOESCAPE}} pragma).
  // Call it before Start().
  base::Status LoadTemplates(const std::string& pattern);

  // Prints "[HTTP-debug] " + text to standard output in debug mode only.
  void DebugPrint(std::string_view text) const;

  // Listens on every interface (IPv6 and IPv4) at `port` ("0": any free
  // port) and serves in the background. Returns the port bound, or the error
  // (a port that is not a number from 0 to 65535, a port taken, a route error).
  base::Result<std::uint16_t> Start(std::string_view port);
  // Blocks until Stop() is called or the I/O threads end.
  void Wait();
  // Stops accepting and serving; connections in flight are closed. Safe from
  // any thread, and more than once.
  void Stop();
  // A graceful stop, safe from any thread: stops accepting at once (the
  // listening socket closes, so new connections are refused), closes idle
  // keep-alive connections, lets the requests in flight finish (their answers
  // carry "Connection: close") and then stops serving. Connections still busy
  // at `deadline` are cut. Returns how many were cut (0: all finished).
  std::size_t Shutdown(std::chrono::steady_clock::time_point deadline);
  // Start(port) then Wait(). Returns an error when it could not listen.
  base::Status Run(std::string_view port);

 private:
  void UseOne(Handler handler);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
