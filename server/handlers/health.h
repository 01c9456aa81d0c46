// The operator's endpoints: GET /healthz (the process serves), GET /readyz
// (it can serve: database, session store and mail queue answer), GET /metrics
// (Prometheus text, only with METRICS_TOKEN), and the request metrics
// middleware.
//
// /readyz runs its checks side by side, each under kReadyDeadline, and names
// each part's state in "checks": "ok", or "unavailable", "timeout", "full",
// "draining". Error texts of the stores are never shown (they may hold an
// address or a user name); they go to the standard log.
#pragma once

#include <chrono>
#include <string>

#include "http/context.h"

namespace keyvane::handlers {

inline constexpr std::chrono::milliseconds kReadyDeadline{2000};

// 200 {"status":"ok"}.
http::Handler HealthzHandler();

// 200 {"status":"ready","checks":{...}} or 503 {"status":"not ready","checks":{...}}.
http::Handler ReadyzHandler();

// The metrics for `Authorization: Bearer <token>` (compared in constant
// time); anything else gets the 404 of a path that does not exist.
http::Handler MetricsHandler(std::string token);

// Counts every request into the HTTP metrics (route, method, status class,
// duration). Put it right after the request logger.
http::Handler RequestMetrics();

// From the first signal of a shutdown on, /readyz answers 503 at once.
void SetDraining();
bool Draining();

}  // namespace keyvane::handlers
