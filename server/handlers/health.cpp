/*
 * Answers the liveness, readiness and metrics requests and times the requests that pass through
 * its middleware. The readiness handler owns two Check objects that its probes share: a probe
 * starts both on detached threads, collects their results through promises up to one common
 * deadline, then looks at how full the mail queue is. The draining flag is process-wide and is
 * read before the checks start and again after the waits, so a shutdown that begins in between
 * still turns the answer into 503.
 */
#include "server/handlers/health.h"

#include <boost/json.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "base/crypto.h"
#include "base/log.h"
#include "metrics/metrics.h"
#include "server/constants/messages.h"
#include "server/db/db.h"
#include "server/mail/mail_pool.h"
#include "server/session/session.h"
#include "server/telemetry/telemetry.h"

namespace keyvane::handlers {
namespace {

namespace json = boost::json;

std::atomic<bool> draining{false};

// One readiness check that runs on a thread of its own, so that a part that
// does not answer costs the probe kReadyDeadline and no more. While an earlier
// run of the same check is still stuck, no second one is started: the part
// counts as timed out.
class Check {
 public:
  using Probe = std::function<base::Status()>;
  Check(std::string name, Probe probe) : name_(std::move(name)), probe_(std::move(probe)) {}

  struct Pending {
    std::string name;
    std::shared_ptr<std::promise<base::Status>> result;  // null: not started
  };

  Pending Start() {
    bool expected = false;
    // Only the caller that flips the flag from false to true starts a thread; a null result tells
    // the others that a run is still in progress.
    if (!running_->compare_exchange_strong(expected, true)) return {name_, nullptr};
    auto result = std::make_shared<std::promise<base::Status>>();
    // The thread holds its own copies of the probe, the promise and the flag, because it may
    // outlive the request that stopped waiting for it.
    std::thread([probe = probe_, result, running = running_] {
      base::Status st;
      // An exception leaving a thread's function would end the process, so it is turned into a
      // failed status.
      try {
        st = probe();
      } catch (const std::exception& e) { st = base::Fail(e.what()); }
      // Cleared before the result is published, so that a caller who has seen the result can start
      // the next run at once.
      running->store(false);
      result->set_value(std::move(st));
    }).detach();
    return {name_, result};
  }

 private:
  std::string name_;
  Probe probe_;
  // Held by pointer because an atomic cannot be moved, while a growing vector has to move its
  // checks.
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

void SetDraining() { draining.store(true); }
bool Draining() { return draining.load(); }

http::Handler HealthzHandler() {
  return [](http::Context& c) { c.JSON(200, json::object{{"status", "ok"}}); };
}

http::Handler ReadyzHandler() {
  auto checks = std::make_shared<std::vector<Check>>();
  checks->emplace_back("database", [] {
    if (!db::Mgr) return base::Status(base::Fail("database not open"));
    return db::Mgr->Ping(kReadyDeadline);
  });
  checks->emplace_back("session_store", [] { return session::Ping(); });
  return [checks](http::Context& c) {
    json::object states;
    bool ready = true;
    if (Draining()) {
      states["server"] = "draining";
      c.JSON(503, json::object{{"status", "not ready"}, {"checks", std::move(states)}});
      return;
    }
    std::vector<Check::Pending> pending;
    for (Check& check : *checks) pending.push_back(check.Start());
    // Taken once, after both checks have started: two stuck checks cost 2000 ms together, not
    // 4000.
    auto deadline = std::chrono::steady_clock::now() + kReadyDeadline;
    for (Check::Pending& p : pending) {
      std::string_view state = "ok";
      if (!p.result) {
        state = "timeout";
      } else {
        std::future<base::Status> f = p.result->get_future();
        if (f.wait_until(deadline) != std::future_status::ready) {
          state = "timeout";
        } else if (base::Status st = f.get(); !st) {
          state = st.error().code() == base::ErrorCode::kTimeout ||
                          st.error().message() == messages::kStatementTimedOut
                      ? "timeout"
                      : "unavailable";
          base::Log("readiness:", p.name, "is not ready:", st.error().message());
        }
      }
      if (state != "ok") ready = false;
      states[p.name] = state;
    }
    if (Draining()) {  // the shutdown began while the checks ran
      states["server"] = "draining";
      ready = false;
    }
    mail::MailPool& pool = mail::BackgroundMail();
    bool full = pool.Depth() >= pool.Capacity();
    states["mail_queue"] = full ? "full" : "ok";
    if (full) ready = false;
    c.JSON(ready ? 200 : 503,
           json::object{{"status", ready ? "ready" : "not ready"}, {"checks", std::move(states)}});
  };
}

http::Handler MetricsHandler(std::string token) {
  // Hashed once here; the handler keeps only the digest of the whole expected header value, not
  // the token.
  auto expected = std::make_shared<const std::string>(base::Sha256Hex("Bearer " + token));
  return [expected](http::Context& c) {
    // Both sides are hashed first, so the comparison takes the same time whatever the length.
    std::string given = base::Sha256Hex(c.GetHeader("Authorization"));
    if (!base::ConstantTimeEqual(given, *expected)) {
      c.String(404, "404 page not found");
      return;
    }
    c.Data(200, std::string(metrics::kContentType), telemetry::Expose());
  };
}

http::Handler RequestMetrics() {
  return [](http::Context& c) {
    auto start = std::chrono::steady_clock::now();
    c.Next();
    // Read after c.Next() has returned, so the status is the one the later handlers left.
    telemetry::HttpRequest(c.Route(), c.Method(), c.response().status,
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  };
}

}  // namespace keyvane::handlers
