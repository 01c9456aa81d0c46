// The server's metrics, in the process-wide metrics::Registry, and the small
// calls through which every module counts into them. Each call is a few
// relaxed atomic additions (see metrics/metrics.h), cheap enough for every
// request and every statement.
//
//   telemetry::HttpRequest("/graphql", "POST", 200, 0.0031);
//   telemetry::RateLimitRefused("login_by_address");
//   std::string page = telemetry::Expose();   // GET /metrics
//
// Label values that come from outside (methods) are folded into a fixed set
// so that no client can grow the number of series.
//
// Thread safety: every function is safe for concurrent use. The families are
// created on first use; SetBuildVersion and the Set*Callback functions are
// meant for start-up.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace keyvane::telemetry {

// Counting is off until switched on (the server does when METRICS_TOKEN is
// set: nobody could read the numbers otherwise); every call below is then a
// test of one flag.
void SetEnabled(bool on);
bool Enabled();

// keyvane_build_info{version} 1.
void SetBuildVersion(std::string_view version);

// keyvane_http_requests_total{route,method,status} (status as its class,
// "2xx"..."5xx") and keyvane_http_request_duration_seconds{route}. `route` is
// the matched route's pattern, or "unmatched".
void HttpRequest(std::string_view route, std::string_view method, int status, double seconds);

// keyvane_graphql_operations_total{field,outcome}: one per root field of an
// executed operation, `outcome` one of "ok", "error", "rate_limited".
void GraphqlOperation(std::string_view field, std::string_view outcome);

// keyvane_oauth_tokens_total{grant,outcome}: one per answer of the token
// endpoint; `outcome` is "ok" or the error code it answered.
void OAuthToken(std::string_view grant, std::string_view outcome);

// keyvane_password_checks_total{operation} ("hash" or "compare") and
// keyvane_password_queue_wait_seconds: how long the check waited for a slot.
void PasswordCheck(std::string_view operation, double queue_wait_seconds);

// keyvane_session_store_operations_total{operation} and
// keyvane_session_store_failures_total{operation}; operation "set", "get", "delete".
void SessionStoreOperation(std::string_view operation, bool ok);
// A failure alone, for an operation already counted (a failed read that the caller sees as "no entry").
void SessionStoreFailure(std::string_view operation);

// keyvane_mail_sent_total, keyvane_mail_failed_total, keyvane_mail_dropped_total.
void MailSent();
void MailFailed();
void MailDropped();

// keyvane_database_statements_total, keyvane_database_statement_failures_total,
// keyvane_database_statement_timeouts_total and
// keyvane_database_statement_duration_seconds.
void DatabaseStatement(double seconds, bool ok);
void DatabaseTimeout();
// keyvane_database_pool_in_use: connections leased right now.
void DatabaseLeased(int delta);

// keyvane_rate_limit_refusals_total{rule}.
void RateLimitRefused(std::string_view rule);

// keyvane_sessions_started_total and keyvane_sessions_ended_total.
void SessionStarted();
void SessionEnded();

// Gauges read at scrape time: keyvane_mail_queue_depth (mails waiting) and
// keyvane_database_pool_size (connections kept).
void SetMailQueueDepthCallback(std::function<double()> depth);
void SetDatabasePoolSize(std::size_t size);

// Every metric in the text exposition format, process metrics included.
std::string Expose();

}  // namespace keyvane::telemetry
