/*
 * Counts the server's events into metric families held by one process-wide object, and renders
 * them as text for a scrape. Most calls test one flag, return when it is off, and otherwise pick
 * the child for their labels and add to it. The build version, the pool size, the mail queue
 * callback and the level of leased connections are recorded whatever the flag says. The mail
 * queue's depth is not pushed by events but pulled through a callback while the registry collects
 * its samples.
 */
#include "server/telemetry/telemetry.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "metrics/metrics.h"

namespace keyvane::telemetry {
namespace {

using metrics::Counter;
using metrics::Family;
using metrics::Gauge;
using metrics::Histogram;
using metrics::Sample;
using metrics::Type;

std::vector<double> StatementBuckets() {
  return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

// References to the families, taken once at registration so that a counting call needs no lookup
// by name. The registered callback captures this object's address, so it must neither move nor die
// while the registry can still be scraped.
struct Metrics {
  explicit Metrics(metrics::Registry& r)
      : build_info(r.AddGauge("keyvane_build_info", "The running build: always 1, its version as a label.",
                              {"version"})),
        http_requests(r.AddCounter("keyvane_http_requests_total", "HTTP requests answered.",
                                   {"route", "method", "status"})),
        http_duration(r.AddHistogram("keyvane_http_request_duration_seconds",
                                     "Time from a request's head to its answer, in seconds.", {"route"},
                                     metrics::DefaultLatencyBuckets())),
        graphql_operations(r.AddCounter("keyvane_graphql_operations_total",
                                        "Root fields of executed GraphQL operations, by outcome.",
                                        {"field", "outcome"})),
        oauth_tokens(r.AddCounter("keyvane_oauth_tokens_total",
                                  "Answers of the OpenID provider's token endpoint, by grant and outcome.",
                                  {"grant", "outcome"})),
        password_checks(r.AddCounter("keyvane_password_checks_total",
                                     "bcrypt computations (hash or compare).", {"operation"})),
        password_wait(r.AddHistogram("keyvane_password_queue_wait_seconds",
                                     "Time a password check waited for a free bcrypt slot, in seconds.", {},
                                     metrics::DefaultLatencyBuckets())),
        session_ops(r.AddCounter("keyvane_session_store_operations_total", "Session store operations.",
                                 {"operation"})),
        session_failures(r.AddCounter("keyvane_session_store_failures_total",
                                      "Session store operations that failed.", {"operation"})),
        mail_sent(r.AddCounter("keyvane_mail_sent_total", "Mails delivered to the SMTP server.")),
        mail_failed(r.AddCounter("keyvane_mail_failed_total", "Mails whose delivery failed.")),
        mail_dropped(r.AddCounter("keyvane_mail_dropped_total", "Mails dropped because the queue was full.")),
        db_statements(r.AddCounter("keyvane_database_statements_total", "Database statements run.")),
        db_failures(
            r.AddCounter("keyvane_database_statement_failures_total", "Database statements that failed.")),
        db_timeouts(r.AddCounter("keyvane_database_statement_timeouts_total",
                                 "Database statements stopped at their deadline.")),
        db_duration(r.AddHistogram("keyvane_database_statement_duration_seconds",
                                   "Time of one database statement, in seconds.", {}, StatementBuckets())),
        db_in_use(r.AddGauge("keyvane_database_pool_in_use", "Database connections leased right now.")),
        db_pool_size(r.AddGauge("keyvane_database_pool_size", "Database connections kept by the pool.")),
        rate_limited(
            r.AddCounter("keyvane_rate_limit_refusals_total", "Requests refused by a rate limit.", {"rule"})),
        sessions_started(r.AddCounter("keyvane_sessions_started_total", "Sessions opened (sign-ins).")),
        sessions_ended(
            r.AddCounter("keyvane_sessions_ended_total", "Sessions ended (logouts, revocations).")) {
    // Runs at scrape time, long after the constructor has returned, and reads whatever function is
    // installed by then.
    r.AddCallback("keyvane_mail_queue_depth", "Mails waiting for a mail worker.", Type::kGauge, {}, [this] {
      // Held during the call to mail_depth as well, so that function must not itself install a new
      // callback: the mutex is not recursive and the thread would block on itself.
      std::lock_guard<std::mutex> lock(callback_mutex);
      // Calling an empty std::function throws, hence the test; until a callback is set the depth
      // reads 0.
      return std::vector<Sample>{Sample{{}, mail_depth ? mail_depth() : 0.0}};
    });
    metrics::AddProcessMetrics(r);
    // Children without labels exist from the start, so every series shows 0 before its first event.
    for (Family<Counter>* f : {&mail_sent, &mail_failed, &mail_dropped, &db_statements, &db_failures,
                               &db_timeouts, &sessions_started, &sessions_ended}) {
      f->Get();
    }
    // The gauges and histograms without labels get the same treatment; the loop above can only
    // hold counter families. Labelled families stay without children until an event brings the
    // label values.
    db_in_use.Get();
    db_pool_size.Get();
    password_wait.Get();
    db_duration.Get();
  }

  Family<Gauge>& build_info;
  Family<Counter>& http_requests;
  Family<Histogram>& http_duration;
  Family<Counter>& graphql_operations;
  Family<Counter>& oauth_tokens;
  Family<Counter>& password_checks;
  Family<Histogram>& password_wait;
  Family<Counter>& session_ops;
  Family<Counter>& session_failures;
  Family<Counter>& mail_sent;
  Family<Counter>& mail_failed;
  Family<Counter>& mail_dropped;
  Family<Counter>& db_statements;
  Family<Counter>& db_failures;
  Family<Counter>& db_timeouts;
  Family<Histogram>& db_duration;
  Family<Gauge>& db_in_use;
  Family<Gauge>& db_pool_size;
  Family<Counter>& rate_limited;
  Family<Counter>& sessions_started;
  Family<Counter>& sessions_ended;

  std::mutex callback_mutex;
  std::function<double()> mail_depth;  // guarded by callback_mutex
};

std::atomic<bool> enabled{false};

// The local static is initialised once even when several threads arrive together, so the families
// are registered a single time.
Metrics& M() {
  static Metrics* m =
      new Metrics(metrics::Registry::Default());  // lives to the end: counted into at exit too
  return *m;
}

// The comparison is exact, case included: "GET" stays "GET", while "get" or "PROPFIND" becomes
// "other". At most eight values can come out.
std::string_view MethodLabel(std::string_view method) {
  for (std::string_view known : {"GET", "POST", "HEAD", "OPTIONS", "PUT", "DELETE", "PATCH"}) {
    // Returns the literal rather than the argument, so the label does not depend on the lifetime
    // of the request's text.
    if (method == known) return known;
  }
  return "other";
}

// Integer division drops the last two digits: 404 / 100 is 4, which gives "4xx". The default takes
// 5 and also whatever lies outside 100 to 599, so 0 or 600 counts as "5xx".
std::string_view StatusClass(int status) {
  switch (status / 100) {
    case 1: return "1xx";
    case 2: return "2xx";
    case 3: return "3xx";
    case 4: return "4xx";
    default: return "5xx";
  }
}

// Relaxed order is enough because the flag publishes no data: a thread that sees true reaches the
// families through M(), whose initialisation synchronises by itself.
bool On() { return enabled.load(std::memory_order_relaxed); }

}  // namespace

void SetEnabled(bool on) {
  if (on) M();  // the families exist before the first scrape
  // Switching off only stops further counting; the totals reached so far stay and go on from there
  // when it is switched on again.
  enabled.store(on);
}
bool Enabled() { return On(); }

// Nothing here removes an earlier child, so a second call with another version would leave both
// series at 1.
void SetBuildVersion(std::string_view version) { M().build_info.WithLabels({version}).Set(1); }

void HttpRequest(std::string_view route, std::string_view method, int status, double seconds) {
  if (!On()) return;
  Metrics& m = M();
  if (route.empty()) route = "unmatched";
  m.http_requests.WithLabels({route, MethodLabel(method), StatusClass(status)}).Inc();
  // Keyed by route alone, since each further label would multiply a whole set of buckets and not
  // just one number.
  m.http_duration.WithLabels({route}).Observe(seconds);
}

void GraphqlOperation(std::string_view field, std::string_view outcome) {
  if (On()) M().graphql_operations.WithLabels({field, outcome}).Inc();
}

void OAuthToken(std::string_view grant, std::string_view outcome) {
  if (On()) M().oauth_tokens.WithLabels({grant, outcome}).Inc();
}

// Both operations share one wait histogram, and a check that did not have to wait belongs in it
// too, with 0.
void PasswordCheck(std::string_view operation, double queue_wait_seconds) {
  if (!On()) return;
  Metrics& m = M();
  m.password_checks.WithLabels({operation}).Inc();
  m.password_wait.Get().Observe(queue_wait_seconds);
}

// A failed operation raises both counters, so failures divided by operations is the failure rate.
void SessionStoreOperation(std::string_view operation, bool ok) {
  if (!On()) return;
  Metrics& m = M();
  m.session_ops.WithLabels({operation}).Inc();
  if (!ok) m.session_failures.WithLabels({operation}).Inc();
}

void SessionStoreFailure(std::string_view operation) {
  if (On()) M().session_failures.WithLabels({operation}).Inc();
}

void MailSent() {
  if (On()) M().mail_sent.Get().Inc();
}
void MailFailed() {
  if (On()) M().mail_failed.Get().Inc();
}
void MailDropped() {
  if (On()) M().mail_dropped.Get().Inc();
}

// Failed statements are timed as well, so the histogram's count keeps step with the statement
// total.
void DatabaseStatement(double seconds, bool ok) {
  if (!On()) return;
  Metrics& m = M();
  m.db_statements.Get().Inc();
  if (!ok) m.db_failures.Get().Inc();
  m.db_duration.Get().Observe(seconds);
}

// Touches the timeout counter alone; the statement and its failure are counted only if
// DatabaseStatement is called for it too.
void DatabaseTimeout() {
  if (On()) M().db_timeouts.Get().Inc();
}
// Counted even while off, so that the level is right when counting starts.
void DatabaseLeased(int delta) { M().db_in_use.Get().Add(delta); }

void RateLimitRefused(std::string_view rule) {
  if (On()) M().rate_limited.WithLabels({rule}).Inc();
}

void SessionStarted() {
  if (On()) M().sessions_started.Get().Inc();
}
void SessionEnded() {
  if (On()) M().sessions_ended.Get().Inc();
}

// The lock waits for a scrape that is just calling the old function. Once this returns, the old
// one is neither running nor called again, so what it refers to may then be destroyed. An empty
// function brings the gauge back to 0.
void SetMailQueueDepthCallback(std::function<double()> depth) {
  Metrics& m = M();
  std::lock_guard<std::mutex> lock(m.callback_mutex);
  m.mail_depth = std::move(depth);
}

void SetDatabasePoolSize(std::size_t size) { M().db_pool_size.Get().Set(static_cast<double>(size)); }

std::string Expose() {
  // Registers the families if nothing has done so yet, so a scrape before the first event, or with
  // counting off, still lists them.
  M();
  return metrics::Registry::Default().Expose();
}

}  // namespace keyvane::telemetry
