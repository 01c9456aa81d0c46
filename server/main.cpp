// Keyvane: the server's entry point. Runs the start-up steps in order, each
// finished before the next, then serves until the process is stopped.
#include <malloc.h>

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/log_format.h"
#include "base/log_writer.h"
#include "http/engine.h"
#include "http/middleware.h"
#include "server/cli/users_command.h"
#include "server/constants/constants.h"
#include "server/db/db.h"
#include "server/mail/mail_pool.h"
#include "server/env/env.h"
#include "server/env/listen.h"
#include "server/handlers/cors.h"
#include "server/handlers/health.h"
#include "server/handlers/routes.h"
#include "server/oidc/provider.h"
#include "server/limits/limits.h"
#include "server/mfa/passkeys.h"
#include "server/mfa/mfa.h"
#include "server/oauth/oauth.h"
#include "server/session/session.h"
#include "server/signing/signing.h"
#include "server/telemetry/telemetry.h"
#include "server/passwords/hash_password.h"
#include "server/request/request_context.h"
#include "server/audit/audit.h"
#include "server/webhooks/deliverer.h"
#include "server/webhooks/webhooks.h"

namespace {

namespace c = keyvane::constants;

constexpr const char* kDefaultPort = "8080";

// Settings that are legal but unsafe in production: said once at start-up.
void WarnAboutUnsafeSettings() {
  if (c::SMTP_INSECURE_SKIP_VERIFY && !c::SMTP_HOST.empty()) {
    base::Log(
        "WARNING: SMTP_INSECURE_SKIP_VERIFY is true: the SMTP server's certificate is not checked, so anyone "
        "on the way can read the mail and the SMTP password; for test relays only");
  }
  if (!c::IS_PROD) return;
  if (c::ALLOWED_ORIGINS.size() == 1 && c::ALLOWED_ORIGINS[0] == "*") {
    base::Log(
        "WARNING: ALLOWED_ORIGINS is \"*\" in production: every site may read answers made with the user's "
        "cookie; set ALLOWED_ORIGINS to the sites of your application");
  }
}

// The orderly stop after the first SIGTERM or SIGINT: /readyz answers 503,
// the engine stops accepting and lets requests in flight finish, the mail
// queue is worked off, all within SHUTDOWN_GRACE_SECONDS; then exit 0. A
// second signal ends the process at once (status 128 + the signal).
int Drain(http::Engine& engine, sigset_t stop_signals, int signal_number) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::seconds(c::SHUTDOWN_GRACE_SECONDS);
  keyvane::handlers::SetDraining();
  base::Log("Received", signal_number == SIGINT ? "SIGINT:" : "SIGTERM:", "shutting down within",
            std::to_string(c::SHUTDOWN_GRACE_SECONDS) + "s (a second signal stops at once)");
  std::thread([stop_signals] {
    int second = 0;
    sigwait(&stop_signals, &second);
    base::Log("Received a second signal: stopping now");
    base::FlushLogs();
    std::fflush(stdout);
    std::_Exit(128 + second);
  }).detach();

  std::size_t cut = engine.Shutdown(deadline);
  if (cut > 0) base::Log("Shutdown:", cut, "connections still busy at the deadline were closed");
  std::size_t mails_left = keyvane::mail::BackgroundMail().WaitIdleUntil(deadline);
  if (mails_left > 0) {
    base::Log("Shutdown:", mails_left, "mails were not delivered within the grace period");
  } else {
    base::Log("Shutdown: mail queue delivered");
  }
  // A delivery under way finishes (its answer settles the event: no repeat after the restart).
  if (keyvane::webhooks::Deliverer* senders = keyvane::webhooks::Senders()) senders->Stop();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  base::Log("Shutdown complete in", std::to_string(took) + "ms");
  base::FlushLogs();
  std::fflush(stdout);
  std::fflush(stderr);
  // Whatever is still running past the deadline (a statement to a frozen
  // database, a mail to a silent server) is not waited for.
  if (cut > 0 || mails_left > 0) std::_Exit(0);
  return 0;
}

// Once the socket listens: a KEYVANE_URL written with port 0 takes the port
// bound (links in mails and redirects must reach this server), then the port
// is said in the log and, with PORT_FILE, in that file; whoever started the
// server with PORT=0 learns it there.
void AnnouncePort(std::uint16_t port) {
  if (std::string url = c::KeyvaneURL(); !url.empty()) {
    if (std::string bound = keyvane::env::WithBoundPort(url, port); bound != url) {
      c::SetKeyvaneURL(bound);
      keyvane::oauth::InitOAuth();  // its callback addresses are made from KEYVANE_URL
    }
  }
  base::Log("Listening on port", port);
  if (c::PORT_FILE.empty()) return;
  if (base::Status written = keyvane::env::WritePortFile(c::PORT_FILE, port); !written) {
    base::Fatal(1, written.error().message());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that went away (a database connection shut at its deadline) is an
  // error of the write, not a reason to end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT are taken by sigwait below, never by a handler: every
  // thread (all start after this) has them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Request bodies and query texts of a megabyte or more get their own
  // mappings, returned to the system when freed. Otherwise the allocator
  // raises this threshold to the largest block freed so far, and from then
  // on keeps such blocks in the heap of every thread that once held one: a
  // few large requests would grow the process by hundreds of megabytes for
  // good.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Lines written while the settings are read already take the format the environment asks for.
  if (const char* format = std::getenv("LOG_FORMAT"); format && std::string_view(format) == "json") {
    base::SetLogFormat(base::LogFormat::kJson);
  }
  if (const char* level = std::getenv("LOG_LEVEL")) {
    if (base::LogLevel parsed; base::ParseLogLevel(level, parsed)) base::SetLogLevel(parsed);
  }
  const std::vector<std::string> command = keyvane::env::InitEnv(argc, argv);
  base::SetLogFormat(c::LOG_FORMAT == "json" ? base::LogFormat::kJson : base::LogFormat::kText);
  if (base::LogLevel level; base::ParseLogLevel(c::LOG_LEVEL, level)) base::SetLogLevel(level);
  if (!c::METRICS_TOKEN.empty()) {
    keyvane::telemetry::SetEnabled(true);
    keyvane::telemetry::SetBuildVersion(c::VERSION);
  }
  if (!command.empty() && command[0] == "users") {
    // A command of its own, on the server's database: one connection, and the
    // statement diagnostics kept off the standard output, where an export goes.
    keyvane::db::SetDiagnosticSink(&std::cerr);
    keyvane::db::InitDB(1);
    const int status = keyvane::cli::RunUsersCommand({command.begin() + 1, command.end()});
    base::FlushLogs();
    return status;
  }
  // Thread counts first: the database keeps a connection for each thread that runs statements.
  const int io_threads = c::HTTP_IO_THREADS > 0 ? c::HTTP_IO_THREADS : http::UsableCores();
  const int worker_threads =
      c::HTTP_WORKER_THREADS > 0 ? c::HTTP_WORKER_THREADS : http::DefaultWorkerThreads();
  const std::size_t pool_size = c::DATABASE_POOL_SIZE > 0
                                    ? static_cast<std::size_t>(c::DATABASE_POOL_SIZE)
                                    : keyvane::db::PoolSizeFor(c::DATABASE_TYPE, io_threads, worker_threads);
  keyvane::db::InitDB(pool_size);
  keyvane::mfa::InitPasskeys();
  // Second factors: their tables, and no start with stored factors that no key can read.
  if (base::Status factors = keyvane::mfa::InitFactors(*keyvane::db::Mgr); !factors) {
    base::FatalLine(2, factors.error().message());
  }
  // A database server that stops answering holds every thread that runs a statement on it or
  // waits for a connection: at most the pool and its wait queue. The blocking pool has that many
  // threads on top of its own, so that what needs no database never waits behind them, and an
  // operation past the queue is refused at the lease, not held in the pool's queue.
  const int pool_threads =
      worker_threads +
      keyvane::db::ThreadsHeldAtMost(c::DATABASE_TYPE, pool_size,
                                     keyvane::db::MaxWaitingFor(pool_size, c::DATABASE_MAX_WAITING));
  keyvane::signing::InitSigningKeys();
  keyvane::oidc::InitProvider();
  keyvane::webhooks::Init(*keyvane::db::Mgr);
  keyvane::audit::Init(*keyvane::db::Mgr);
  keyvane::session::InitSession();
  keyvane::limits::InitLimits();
  keyvane::oauth::InitOAuth();
  WarnAboutUnsafeSettings();
  if (c::PASSWORD_QUEUE_SIZE > 0) keyvane::passwords::SetPasswordQueueSize(c::PASSWORD_QUEUE_SIZE);

  http::Engine engine(http::EngineOptions{
      .debug = !c::IS_PROD,
      .io_threads = io_threads,
      .worker_threads = pool_threads,
      .header_timeout_seconds = c::HTTP_HEADER_TIMEOUT_SECONDS,
      .body_timeout_seconds = c::HTTP_BODY_TIMEOUT_SECONDS,
      .idle_timeout_seconds = c::HTTP_IDLE_TIMEOUT_SECONDS,
      .max_connections = static_cast<std::size_t>(c::HTTP_MAX_CONNECTIONS),
      .max_connections_per_client = static_cast<std::size_t>(c::HTTP_MAX_CONNECTIONS_PER_CLIENT),
      .max_buffered_bytes_per_client = static_cast<std::size_t>(c::HTTP_MAX_BUFFERED_BYTES_PER_CLIENT),
      // A proxy in front of us carries many clients: it gets no cap or budget of its own.
      .uncapped_peer = [](std::string_view peer) { return keyvane::limits::IsTrustedProxy(peer); },
      .on_listening = AnnouncePort,
      .bind_address = c::BIND_ADDRESS,
      // Bytes held for a request through a proxy count for the client the limits see behind it.
      // Asked only when bytes are counted: a copy of the head (not the body) is no cost there.
      .client_of =
          [](const http::Request& r) {
            http::Request head;
            head.remote_address = r.remote_address;
            head.headers = r.headers;
            return keyvane::limits::ClientOf(http::Context(std::move(head), nullptr));
          },
  });
  // Verification tokens and OAuth codes travel in the query: never logged.
  // Probes come every few seconds: they would drown the requests that matter.
  std::vector<std::string> unlogged;
  if (!c::LOG_HEALTH_REQUESTS) unlogged = {"/healthz", "/readyz"};
  // The line names the client the limits see: forwarding headers count only
  // from TRUSTED_PROXIES.
  engine.Use(http::Logger({.tag = "KEYVANE",
                           .redact_query = {"token", "code"},
                           .out = stdout,
                           .client = [](const http::Context& c) { return keyvane::limits::ClientOf(c); }},
                          std::move(unlogged)));
  if (keyvane::telemetry::Enabled()) engine.Use(keyvane::handlers::RequestMetrics());
  engine.Use(http::Recovery());
  engine.Use(keyvane::request::RequestContextMiddleware(), keyvane::handlers::CORSMiddleware());

  if (auto routes = keyvane::handlers::RegisterRoutes(engine); !routes) {
    base::Fatal(1, routes.error().message());
  }

  std::string port = c::PORT;
  if (port.empty()) {
    engine.DebugPrint("Environment variable PORT is undefined. Using port :" + std::string(kDefaultPort) +
                      " by default");
    port = kDefaultPort;
  } else {
    engine.DebugPrint("Using port :" + port + " from the setting PORT");
  }
  if (auto served = engine.Start(port); !served) { base::Fatal(1, served.error().message()); }
  int first = 0;
  sigwait(&stop_signals, &first);
  return Drain(engine, stop_signals, first);
}
