// Metrics in the Prometheus text exposition format (version 0.0.4): counters,
// gauges and histograms with fixed buckets, each a family of children told
// apart by label values, gathered in a Registry that writes them all out.
//
//   metrics::Registry& r = metrics::Registry::Default();
//   auto& requests = r.AddCounter("app_requests_total", "Requests served.", {"route", "status"});
//   requests.WithLabels({"/graphql", "2xx"}).Inc();
//   auto& latency = r.AddHistogram("app_request_duration_seconds", "Time to answer.", {"route"},
//                                  metrics::DefaultLatencyBuckets());
//   latency.WithLabels({"/graphql"}).Observe(0.0042);
//   std::string page = r.Expose();   // the text a scrape gets
//
// Cost on the hot path: Inc() and Observe() are relaxed atomic additions on a
// shard of the child picked by the calling thread, so threads that count at
// once do not share a cache line; a scrape adds the shards up. WithLabels()
// finds the child through a cache of the calling thread (no lock once a
// thread has seen the label values); the first use of new label values takes
// the family's lock and creates the child, which then lives as long as the
// registry, so references to children stay valid.
//
// Families are written in the order they were added, their children in label
// order. Label values and help texts are escaped as the format says. A name
// or label name that the format does not allow is a programming error and
// throws std::invalid_argument when the family is added (start-up), as does a
// second family with a name already taken, or a wrong number of label values.
//
// Thread safety: everything here is safe for concurrent use, except adding
// families, which is meant for start-up (it is locked too, but a family added
// while a scrape runs may or may not be in that scrape).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

// Shards per child: a power of two, at least the number of threads that
// usually count at once on a small server.
inline constexpr std::size_t kShards = 16;

// The calling thread's shard, fixed for the thread's life.
std::size_t ThreadShard();

// A value that only goes up.
class Counter {
 public:
  void Inc(std::uint64_t n = 1) { shards_[ThreadShard()].value.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const;

 private:
  struct alignas(64) Shard {
    std::atomic<std::uint64_t> value{0};
  };
  std::array<Shard, kShards> shards_;
};

// A value that goes up and down (a level: connections in use, queue depth).
class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double d) { value_.fetch_add(d, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Observations counted into fixed buckets (upper bounds, ascending), with
// their sum and count.
class Histogram {
 public:
  explicit Histogram(const std::vector<double>& bounds);
  void Observe(double v);

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf (the count)
    double sum = 0;
  };
  Snapshot Collect() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  struct alignas(64) Shard {
    std::unique_ptr<std::atomic<std::uint64_t>[]> counts;  // one per bound, then +Inf
    std::atomic<double> sum{0};
  };
  std::vector<double> bounds_;
  std::array<Shard, kShards> shards_;
};

// Buckets for durations in seconds, from 1 ms to 10 s.
std::vector<double> DefaultLatencyBuckets();

class Registry;

// The children of one metric name, one per combination of label values.
template <class T>
class Family {
 public:
  // The child for these label values (one per label name, in order).
  T& WithLabels(std::initializer_list<std::string_view> values);
  T& WithLabels(const std::vector<std::string>& values);
  // The child of a family without labels.
  T& Get() { return WithLabels({}); }

 private:
  friend class Registry;
  Family(std::string name, std::vector<std::string> labels, std::function<std::unique_ptr<T>()> make);
  T& Find(const std::string& key, const std::function<std::vector<std::string>()>& values);
  template <class Values>
  T& Resolve(const Values& values);
  // Every child with its label values, in label order (a scrape).
  std::vector<std::pair<std::vector<std::string>, const T*>> Children() const;

  std::uint64_t id_;  // never reused: keys the per-thread caches
  std::string name_;
  std::vector<std::string> labels_;
  std::function<std::unique_ptr<T>()> make_;
  mutable std::mutex mutex_;
  // Keyed by the label values joined with '\xff', so children come out in label order.
  std::map<std::string, std::pair<std::vector<std::string>, std::unique_ptr<T>>>
      children_;  // guarded by mutex_
};

// One sample of a metric computed at scrape time.
struct Sample {
  std::vector<std::string> label_values;
  double value = 0;
};

enum class Type { kCounter, kGauge, kHistogram };

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The process-wide registry.
  static Registry& Default();

  Family<Counter>& AddCounter(std::string name, std::string help, std::vector<std::string> labels = {});
  Family<Gauge>& AddGauge(std::string name, std::string help, std::vector<std::string> labels = {});
  Family<Histogram>& AddHistogram(std::string name, std::string help, std::vector<std::string> labels,
                                  std::vector<double> bounds);

  // A counter or gauge whose samples `collect` computes at every scrape (the
  // state of a pool, of the process). `collect` runs on the scraping thread.
  void AddCallback(std::string name, std::string help, Type type, std::vector<std::string> labels,
                   std::function<std::vector<Sample>()> collect);

  // The text exposition of every family (Content-Type kContentType).
  std::string Expose() const;

 private:
  struct Entry;
  void Add(std::unique_ptr<Entry> entry);

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Entry>> entries_;  // guarded by mutex_
};

// The Content-Type of Expose()'s text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Standard process metrics of the calling process, from /proc (Linux):
// process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds, process_cpu_seconds_total,
// process_start_time_seconds.
void AddProcessMetrics(Registry& registry);

// --- pieces of the format, for tests and for writers of their own ----------

// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);
// A help text with backslash and line feed escaped.
std::string EscapeHelp(std::string_view help);
// A sample value: integers without a fraction, "+Inf", "-Inf", "NaN", else
// the shortest text that reads back as the same double.
std::string FormatValue(double v);
// Metric names [a-zA-Z_:][a-zA-Z0-9_:]*, label names [a-zA-Z_][a-zA-Z0-9_]*
// (and not starting with "__").
bool IsValidMetricName(std::string_view name);
bool IsValidLabelName(std::string_view name);

}  // namespace metrics
