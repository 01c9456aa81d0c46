/*
 * Times counter increments, labelled lookups with a histogram observation, and text exposition,
 * all on one registry. The families are registered on first use and shared by the benchmarks and
 * their threads.
 */
#include <benchmark/benchmark.h>

#include "metrics/metrics.h"

namespace {

metrics::Registry& R() {
  static metrics::Registry r;
  return r;
}
metrics::Family<metrics::Counter>& Requests() {
  static auto& f = R().AddCounter("bench_requests_total", "x", {"route", "method", "status"});
  return f;
}
metrics::Family<metrics::Histogram>& Latency() {
  static auto& f = R().AddHistogram("bench_seconds", "x", {"route"}, metrics::DefaultLatencyBuckets());
  return f;
}

// A counter already in hand.
void BM_CounterInc(benchmark::State& state) {
  // Looked up before the loop; label values follow the order route, method, status.
  metrics::Counter& c = Requests().WithLabels({"/graphql", "POST", "2xx"});
  for (auto _ : state) c.Inc();
}
BENCHMARK(BM_CounterInc)->ThreadRange(1, 8);

// What a request pays: the labelled lookup plus the increment, and a histogram observation.
void BM_RequestMetrics(benchmark::State& state) {
  for (auto _ : state) {
    Requests().WithLabels({"/graphql", "POST", "2xx"}).Inc();
    Latency().WithLabels({"/graphql"}).Observe(0.0042);
  }
}
// Runs with 1, 2, 4 and 8 threads, all updating the same two series.
BENCHMARK(BM_RequestMetrics)->ThreadRange(1, 8);

void BM_Expose(benchmark::State& state) {
  // Gives both families a series even when this benchmark runs alone.
  Requests().WithLabels({"/graphql", "POST", "2xx"}).Inc();
  Latency().WithLabels({"/graphql"}).Observe(0.0042);
  for (auto _ : state) benchmark::DoNotOptimize(R().Expose());
}
BENCHMARK(BM_Expose);

}  // namespace

BENCHMARK_MAIN();
