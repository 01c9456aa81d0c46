/*
 * Checks the metrics library mostly through the page that Expose() writes, since that text is what
 * a scrape reads. Each test that needs a registry builds its own instead of using
 * Registry::Default(), so a family name or count from one test cannot reach another. The name,
 * escaping and number helpers are also called directly with tables of cases. The last test runs
 * counting threads beside a scraping one and compares the totals after all have joined.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

namespace metrics {
namespace {

TEST(MetricsTest, CounterAndGaugeFamiliesExposeInLabelOrder) {
  Registry r;
  auto& requests = r.AddCounter("app_requests_total", "Requests served.", {"route", "status"});
  auto& depth = r.AddGauge("app_queue_depth", "Mails waiting.");
  // The label values are used out of order on purpose: "/b" comes first here but "/a" is first on
  // the page, while the families keep the order they were added in. The third call finds the
  // existing "/b" child, so its count is 3 + 1 = 4.
  requests.WithLabels({"/b", "2xx"}).Inc(3);
  requests.WithLabels({"/a", "5xx"}).Inc();
  requests.WithLabels({"/b", "2xx"}).Inc();
  depth.Get().Set(2.5);
  EXPECT_EQ(r.Expose(),
            "# HELP app_requests_total Requests served.\n"
            "# TYPE app_requests_total counter\n"
            "app_requests_total{route=\"/a\",status=\"5xx\"} 1\n"
            "app_requests_total{route=\"/b\",status=\"2xx\"} 4\n"
            "# HELP app_queue_depth Mails waiting.\n"
            "# TYPE app_queue_depth gauge\n"
            "app_queue_depth 2.5\n");
}

TEST(MetricsTest, HistogramBucketsAreCumulativeWithInfSumAndCount) {
  Registry r;
  auto& h = r.AddHistogram("app_seconds", "Time.", {"route"}, {0.1, 1});
  auto& child = h.WithLabels({"/x"});
  // The per-bucket counts are 2 (0.05 and 0.1), 1 (0.5) and 1 (3.0), which the page shows as
  // running totals 2, 3 and 4. The last equals the count.
  for (double v : {0.05, 0.1, 0.5, 3.0}) child.Observe(v);  // 0.1 falls into its own bucket (le is inclusive)
  EXPECT_EQ(r.Expose(),
            "# HELP app_seconds Time.\n"
            "# TYPE app_seconds histogram\n"
            "app_seconds_bucket{route=\"/x\",le=\"0.1\"} 2\n"
            "app_seconds_bucket{route=\"/x\",le=\"1\"} 3\n"
            "app_seconds_bucket{route=\"/x\",le=\"+Inf\"} 4\n"
            "app_seconds_sum{route=\"/x\"} 3.65\n"
            "app_seconds_count{route=\"/x\"} 4\n");
}

TEST(MetricsTest, LabelValuesAndHelpAreEscaped) {
  struct Case {
    std::string_view in, label, help;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"a\"b", "a\\\"b", "a\"b"},  // a quote only matters inside a label value
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"line\nfeed", "line\\nfeed", "line\\nfeed"},
      {"ünïcode", "ünïcode", "ünïcode"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeLabelValue(c.in), c.label) << c.in;
    EXPECT_EQ(EscapeHelp(c.in), c.help) << c.in;
  }
  Registry r;
  // Runs both escapes through a whole page: an unescaped line feed in the help or the label value
  // would split one line of the page into two.
  r.AddCounter("x_total", "Help with \\ and\nline.", {"v"}).WithLabels({"say \"hi\"\n"}).Inc();
  EXPECT_EQ(r.Expose(),
            "# HELP x_total Help with \\\\ and\\nline.\n"
            "# TYPE x_total counter\n"
            "x_total{v=\"say \\\"hi\\\"\\n\"} 1\n");
}

TEST(MetricsTest, ValuesAreWrittenAsTheFormatReadsThem) {
  struct Case {
    double v;
    std::string_view text;
  } cases[] = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {0.25, "0.25"},
      {1e-9, "1e-09"},
      {1e20, "1e+20"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  // Comparing text also makes the NaN case work, since NaN is not equal to itself as a number.
  for (const Case& c : cases) EXPECT_EQ(FormatValue(c.v), c.text) << c.v;
}

TEST(MetricsTest, NamesTheFormatDoesNotAllowAreRefused) {
  for (std::string_view good : {"a", "a_b:c", "_x", "x9"}) EXPECT_TRUE(IsValidMetricName(good)) << good;
  // The last case is outside ASCII, so a letter test that depended on the locale could let it
  // through.
  for (std::string_view bad : {"", "9x", "a-b", "a b", "é"}) EXPECT_FALSE(IsValidMetricName(bad)) << bad;
  for (std::string_view good : {"route", "_x", "a9"}) EXPECT_TRUE(IsValidLabelName(good)) << good;
  // The colon in "a:b" is what sets the two checks apart: metric names may hold it, label names
  // may not.
  for (std::string_view bad : {"", "__reserved", "a:b", "9a"}) EXPECT_FALSE(IsValidLabelName(bad)) << bad;

  Registry r;
  EXPECT_THROW(r.AddCounter("bad-name", "x"), std::invalid_argument);
  EXPECT_THROW(r.AddCounter("ok_total", "x", {"bad label"}), std::invalid_argument);
  EXPECT_THROW(r.AddHistogram("h", "x", {"le"}, {1}), std::invalid_argument);  // le is the bucket's own
  EXPECT_THROW(r.AddHistogram("h", "x", {}, {2, 1}), std::invalid_argument);
  auto& f = r.AddCounter("dup_total", "x", {"a"});
  // Names are shared across metric types, so a gauge cannot take a counter's name.
  EXPECT_THROW(r.AddGauge("dup_total", "x"), std::invalid_argument);
  EXPECT_THROW(f.WithLabels({"one", "two"}), std::invalid_argument);
  // Get() asks for the child with no label values, which does not match a family declared with one
  // label.
  EXPECT_THROW(f.Get(), std::invalid_argument);
}

TEST(MetricsTest, CallbacksAreAskedAtEveryScrape) {
  Registry r;
  double level = 1;
  // The samples come back as b, a and one with two values for a single label. The page must sort
  // the first two and drop the third without failing the scrape. `level` is captured by reference,
  // so the assignment below shows in the next page.
  r.AddCallback("pool_in_use", "Leased.", Type::kGauge, {"pool"}, [&] {
    return std::vector<Sample>{{{"b"}, level * 2}, {{"a"}, level}, {{"wrong", "arity"}, 9}};
  });
  EXPECT_NE(r.Expose().find("pool_in_use{pool=\"a\"} 1\npool_in_use{pool=\"b\"} 2\n"), std::string::npos);
  level = 5;
  std::string page = r.Expose();
  EXPECT_NE(page.find("pool_in_use{pool=\"a\"} 5\npool_in_use{pool=\"b\"} 10\n"), std::string::npos) << page;
  EXPECT_EQ(page.find("wrong"), std::string::npos);
}

TEST(MetricsTest, ProcessMetricsReadTheRunningProcess) {
  Registry r;
  AddProcessMetrics(r);
  std::string page = r.Expose();
  for (std::string_view name :
       {"process_cpu_seconds_total ", "process_open_fds ", "process_max_fds ",
        "process_resident_memory_bytes ", "process_virtual_memory_bytes ", "process_start_time_seconds "}) {
    // The leading line feed skips the "# HELP" and "# TYPE" lines, and the space ending each name
    // requires a sample without labels.
    std::size_t at = page.find("\n" + std::string(name));
    // This must stop the test: with npos, the offset below would wrap around and read a number
    // from the wrong place.
    ASSERT_NE(at, std::string::npos) << name << "\n" << page;
    double v = std::stod(page.substr(at + 1 + name.size()));
    // A fresh test process may not have used a clock tick of CPU yet.
    if (name.starts_with("process_cpu"))
      EXPECT_GE(v, 0) << name;
    else
      EXPECT_GT(v, 0) << name;
  }
}

// Threads counting at once lose nothing, and a scrape running beside them sees
// totals that only grow.
TEST(MetricsTest, ConcurrentCountingLosesNothing) {
  Registry r;
  auto& c = r.AddCounter("hits_total", "x", {"t"});
  auto& h = r.AddHistogram("lat_seconds", "x", {}, {0.5});
  constexpr int kThreads = 8, kEach = 20000;
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    std::uint64_t last = 0;
    while (!done) {
      // Each shard only rises and this one thread reads them in turn, so a later sum cannot be
      // below an earlier one, even with relaxed atomics.
      std::uint64_t now = c.WithLabels({"shared"}).Value();
      EXPECT_GE(now, last);
      last = now;
      (void)r.Expose();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop changes it while the threads run; the rest outlives them
    // through the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        c.WithLabels({"shared"}).Inc();
        c.WithLabels({t % 2 ? "odd" : "even"}).Inc();
        // Odd rounds land in the 0.5 bucket and even rounds only in +Inf, 10000 of each per
        // thread.
        h.Get().Observe(i % 2 ? 0.25 : 1.0);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Set only after the counting threads have joined, so the scraper runs beside them to the end.
  // The joins also make every relaxed addition visible to the checks below.
  done = true;
  scraper.join();
  EXPECT_EQ(c.WithLabels({"shared"}).Value(), std::uint64_t{kThreads} * kEach);
  EXPECT_EQ(c.WithLabels({"odd"}).Value() + c.WithLabels({"even"}).Value(), std::uint64_t{kThreads} * kEach);
  Histogram::Snapshot snap = h.Get().Collect();
  EXPECT_EQ(snap.cumulative[0], std::uint64_t{kThreads} * kEach / 2);
  EXPECT_EQ(snap.cumulative[1], std::uint64_t{kThreads} * kEach);
  // 8 * 10000 * (0.25 + 1.0) = 100000. Both values are exact in binary, so the order of the
  // additions cannot change the sum.
  EXPECT_DOUBLE_EQ(snap.sum, kThreads * (kEach / 2) * 1.25);
}

}  // namespace
}  // namespace metrics
