/*
 * Holds counters, gauges and histograms and writes them as text: for each metric a HELP line, a
 * TYPE line and its samples. The registry owns one entry per metric, and an entry has either a
 * family of children, one per combination of label values, or a function that supplies samples
 * when the text is written. Callers reach a child through a cache of their own thread and take the
 * family's mutex only on a miss. Counter and histogram values are spread over shards, which a
 * reader adds up. The last part registers metrics about the process itself, read from /proc and
 * system calls.
 */
#include "metrics/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

namespace metrics {
namespace {

// Atomic because a family is constructed before Add() takes the registry's mutex, so two threads
// may draw ids at once.
std::atomic<std::uint64_t> next_family_id{1};

// Children a thread has seen, by family id and joined label values. Ids are
// never reused, so an entry of a family that is gone can never be hit.
struct ThreadCache {
  // Pointers to children owned by their family. The type is erased; Resolve may cast back because
  // an id belongs to a single Family<T>. Entries of a destroyed family stay until the thread ends.
  std::unordered_map<std::uint64_t, std::unordered_map<std::string, void*>> families;
  std::string key;  // reused for building keys without allocating
};
thread_local ThreadCache thread_cache;

std::string TypeName(Type t) {
  switch (t) {
    case Type::kCounter: return "counter";
    case Type::kGauge: return "gauge";
    case Type::kHistogram: return "histogram";
  }
  return "untyped";
}

// Throws before anything is registered. Histograms may not use the label "le", since Entry::Write
// adds it to each bucket line and it would appear twice.
void CheckNames(const std::string& name, const std::vector<std::string>& labels, bool histogram) {
  if (!IsValidMetricName(name)) throw std::invalid_argument("invalid metric name: " + name);
  for (const std::string& l : labels) {
    if (!IsValidLabelName(l) || (histogram && l == "le")) {
      throw std::invalid_argument("invalid label name for " + name + ": " + l);
    }
  }
}

// name{a="x",b="y"} or name when there are no labels; `extra` is one more
// label already written as `le="0.5"`.
void WriteSeries(std::string& out, std::string_view name, const std::vector<std::string>& labels,
                 const std::vector<std::string>& values, std::string_view extra = {}) {
  // `values` needs at least as many elements as `labels`, as it is indexed without a check.
  // Family::Find and Entry::Write enforce equal counts beforehand.
  out += name;
  if (labels.empty() && extra.empty()) return;
  out += '{';
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ',';
    out += labels[i];
    out += "=\"";
    out += EscapeLabelValue(values[i]);
    out += '"';
  }
  if (!extra.empty()) {
    // The comma is needed only after labels of the series itself: x_bucket{a="1",le="0.5"}, but
    // x_bucket{le="0.5"} without any.
    if (!labels.empty()) out += ',';
    out += extra;
  }
  out += '}';
}

}  // namespace

// Threads are numbered in the order of their first call and keep their shard for life. With more
// than kShards threads several share a shard, so updates of a shard still have to be atomic.
std::size_t ThreadShard() {
  static std::atomic<std::size_t> next{0};
  thread_local std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

// --- values -------------------------------------------------------------------

std::uint64_t Counter::Value() const {
  // Writers are not stopped while the shards are added, so increments made meanwhile may or may
  // not be included.
  std::uint64_t total = 0;
  for (const Shard& s : shards_) total += s.value.load(std::memory_order_relaxed);
  return total;
}

Histogram::Histogram(const std::vector<double>& bounds) : bounds_(bounds) {
  // is_sorted lets equal neighbours pass, so adjacent_find is needed to refuse duplicates such as
  // {1, 1}.
  if (!std::is_sorted(bounds_.begin(), bounds_.end()) ||
      std::adjacent_find(bounds_.begin(), bounds_.end()) != bounds_.end()) {
    throw std::invalid_argument("histogram bounds must be strictly ascending");
  }
  // A final +Inf is dropped because the bucket beyond the last bound already stands for it. {1, 5,
  // +Inf} keeps two bounds and gets three counts per shard; kept, it would yield two "+Inf" lines.
  if (!bounds_.empty() && std::isinf(bounds_.back()) && bounds_.back() > 0) bounds_.pop_back();
  for (Shard& s : shards_) {
    s.counts = std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1);
    for (std::size_t i = 0; i <= bounds_.size(); ++i) s.counts[i].store(0, std::memory_order_relaxed);
  }
}

// Upper bounds are inclusive and each value is counted in one bucket only; Collect() accumulates
// later. With bounds 1 and 5, the value 1 goes to bucket 0, 5 to bucket 1 and 5.1 to bucket 2, the
// one past the last bound.
void Histogram::Observe(double v) {
  // Buckets are few (about a dozen): a linear scan beats a binary search here.
  std::size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  Shard& s = shards_[ThreadShard()];
  s.counts[i].fetch_add(1, std::memory_order_relaxed);
  // Bucket and sum are two separate updates, so a concurrent Collect() may see an observation in
  // one and not yet in the other.
  s.sum.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Collect() const {
  Snapshot snap;
  snap.cumulative.assign(bounds_.size() + 1, 0);
  for (const Shard& s : shards_) {
    for (std::size_t i = 0; i <= bounds_.size(); ++i)
      snap.cumulative[i] += s.counts[i].load(std::memory_order_relaxed);
    snap.sum += s.sum.load(std::memory_order_relaxed);
  }
  // Turns the counts per bucket into running totals: 2, 3, 1 becomes 2, 5, 6. The last element is
  // therefore the number of all observations collected.
  for (std::size_t i = 1; i < snap.cumulative.size(); ++i) snap.cumulative[i] += snap.cumulative[i - 1];
  return snap;
}

std::vector<double> DefaultLatencyBuckets() {
  // Has to stay strictly ascending, or the Histogram constructor throws. Values above 10 fall into
  // the extra last bucket.
  return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

// --- families -----------------------------------------------------------------

template <class T>
Family<T>::Family(std::string name, std::vector<std::string> labels, std::function<std::unique_ptr<T>()> make)
    : id_(next_family_id.fetch_add(1)),
      name_(std::move(name)),
      labels_(std::move(labels)),
      make_(std::move(make)) {}

// Looks up a child or creates it, under the mutex, so two threads asking for the same new labels
// get the same child. `values` is a function so that the vector is built only for a new child. The
// reference stays valid after the lock is released, because the child sits behind a unique_ptr
// that later insertions do not move.
template <class T>
T& Family<T>::Find(const std::string& key, const std::function<std::vector<std::string>()>& values) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = children_.find(key);
  if (it == children_.end()) {
    std::vector<std::string> v = values();
    // Checked before the insertion, so a call with the wrong number of labels leaves no child
    // behind.
    if (v.size() != labels_.size()) {
      throw std::invalid_argument(name_ + ": " + std::to_string(labels_.size()) +
                                  " label values expected, got " + std::to_string(v.size()));
    }
    it = children_.emplace(key, std::make_pair(std::move(v), make_())).first;
  }
  return *it->second.second;
}

// Builds the key in the thread's buffer and looks in the thread's cache first; a hit takes no
// lock.
template <class T>
template <class Values>
T& Family<T>::Resolve(const Values& values) {
  ThreadCache& tc = thread_cache;
  tc.key.clear();
  for (const auto& v : values) {
    tc.key += v;
    // Ends every value with a byte that valid UTF-8 never contains. Without it ("ab", "c") and
    // ("a", "bc") would both give the key "abc" and share one child.
    tc.key += '\xff';
  }
  auto& seen = tc.families[id_];
  if (auto it = seen.find(tc.key); it != seen.end()) return *static_cast<T*>(it->second);
  // A copy, so that it can be moved into the cache while the buffer in tc.key keeps its capacity
  // for the next call.
  std::string key = tc.key;
  T& child = Find(key, [&] { return std::vector<std::string>(values.begin(), values.end()); });
  // Reached only when Find did not throw, so bad label counts are not cached. The pointer remains
  // good as long as the family lives, since no method here removes a child; a method that did
  // would have to deal with the caches of all threads.
  seen.emplace(std::move(key), &child);
  return child;
}

// The views need to live only for the call: a new child gets its own copies of the values.
template <class T>
T& Family<T>::WithLabels(std::initializer_list<std::string_view> values) {
  return Resolve(values);
}

template <class T>
T& Family<T>::WithLabels(const std::vector<std::string>& values) {
  return Resolve(values);
}

template <class T>
std::vector<std::pair<std::vector<std::string>, const T*>> Family<T>::Children() const {
  // Held only while the list is copied. The caller reads the values afterwards without the lock,
  // through pointers that stay valid as long as the family does.
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<std::vector<std::string>, const T*>> out;
  out.reserve(children_.size());
  for (const auto& [key, child] : children_) out.emplace_back(child.first, child.second.get());
  return out;
}

// The member templates are defined in this source file alone, so other files link against these
// instantiations. A further value type needs its own line here.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

// --- the registry ---------------------------------------------------------------

struct Registry::Entry {
  std::string name, help;
  Type type = Type::kCounter;
  std::vector<std::string> labels;
  // The Add functions set exactly one of these three or `collect`. Write() chooses by which one is
  // set; `type` only supplies the word on the TYPE line.
  std::unique_ptr<Family<Counter>> counters;
  std::unique_ptr<Family<Gauge>> gauges;
  std::unique_ptr<Family<Histogram>> histograms;
  std::function<std::vector<Sample>()> collect;

  void Write(std::string& out) const {
    out += "# HELP " + name + " " + EscapeHelp(help) + "\n";
    out += "# TYPE " + name + " " + TypeName(type) + "\n";
    if (counters) {
      for (const auto& [values, c] : counters->Children())
        Line(out, name, values, FormatValue(static_cast<double>(c->Value())));
    } else if (gauges) {
      for (const auto& [values, g] : gauges->Children()) Line(out, name, values, FormatValue(g->Value()));
    } else if (histograms) {
      for (const auto& [values, h] : histograms->Children()) {
        // One snapshot serves all lines of this child, so the _count line always equals the "+Inf"
        // bucket.
        Histogram::Snapshot snap = h->Collect();
        // Runs one step past the bounds for the "+Inf" bucket. Bounds 0.1 and 0.5 with totals 2,
        // 5, 6 give le="0.1" 2, le="0.5" 5 and le="+Inf" 6.
        for (std::size_t i = 0; i <= h->bounds().size(); ++i) {
          std::string le =
              "le=\"" + (i < h->bounds().size() ? FormatValue(h->bounds()[i]) : std::string("+Inf")) + "\"";
          WriteSeries(out, name + "_bucket", labels, values, le);
          out += ' ' + FormatValue(static_cast<double>(snap.cumulative[i])) + '\n';
        }
        Line(out, name + "_sum", values, FormatValue(snap.sum));
        Line(out, name + "_count", values, FormatValue(static_cast<double>(snap.cumulative.back())));
      }
    } else if (collect) {
      std::vector<Sample> samples = collect();
      // Makes the order of the lines independent of the order in which the collector returns its
      // samples.
      std::sort(samples.begin(), samples.end(),
                [](const Sample& a, const Sample& b) { return a.label_values < b.label_values; });
      for (const Sample& s : samples) {
        if (s.label_values.size() != labels.size()) continue;  // a collector's mistake: leave the sample out
        Line(out, name, s.label_values, FormatValue(s.value));
      }
    }
  }

  void Line(std::string& out, const std::string& series, const std::vector<std::string>& values,
            const std::string& value) const {
    WriteSeries(out, series, labels, values);
    out += ' ';
    out += value;
    out += '\n';
  }
};

Registry::Registry() = default;
Registry::~Registry() = default;

Registry& Registry::Default() {
  static Registry* registry = new Registry();  // never destroyed: counted into until the very end
  return *registry;
}

// Names are unique across all types, as one name must not have two TYPE lines. On a duplicate the
// new entry is destroyed with its family and the registry is unchanged. Entries are written out in
// the order they were added.
void Registry::Add(std::unique_ptr<Entry> entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& e : entries_) {
    if (e->name == entry->name) throw std::invalid_argument("metric added twice: " + entry->name);
  }
  entries_.push_back(std::move(entry));
}

Family<Counter>& Registry::AddCounter(std::string name, std::string help, std::vector<std::string> labels) {
  CheckNames(name, labels, false);
  auto e = std::make_unique<Entry>();
  // Copied, not moved, because the family constructed below takes the name too; the same goes for
  // the labels.
  e->name = name;
  e->help = std::move(help);
  e->type = Type::kCounter;
  e->labels = labels;
  e->counters.reset(
      new Family<Counter>(std::move(name), std::move(labels), [] { return std::make_unique<Counter>(); }));
  // Taken before the entry is moved away. It stays valid because moving the unique_ptr does not
  // move the entry or its family.
  Family<Counter>& f = *e->counters;
  Add(std::move(e));
  return f;
}

Family<Gauge>& Registry::AddGauge(std::string name, std::string help, std::vector<std::string> labels) {
  CheckNames(name, labels, false);
  auto e = std::make_unique<Entry>();
  e->name = name;
  e->help = std::move(help);
  e->type = Type::kGauge;
  e->labels = labels;
  e->gauges.reset(
      new Family<Gauge>(std::move(name), std::move(labels), [] { return std::make_unique<Gauge>(); }));
  Family<Gauge>& f = *e->gauges;
  Add(std::move(e));
  return f;
}

Family<Histogram>& Registry::AddHistogram(std::string name, std::string help, std::vector<std::string> labels,
                                          std::vector<double> bounds) {
  CheckNames(name, labels, true);
  Histogram probe(bounds);  // checks the bounds now, not at the first observation
  auto e = std::make_unique<Entry>();
  e->name = name;
  e->help = std::move(help);
  e->type = Type::kHistogram;
  e->labels = labels;
  // The family keeps the bounds in its factory, so every child is created with the same buckets.
  e->histograms.reset(new Family<Histogram>(std::move(name), std::move(labels), [bounds = std::move(bounds)] {
    return std::make_unique<Histogram>(bounds);
  }));
  Family<Histogram>& f = *e->histograms;
  Add(std::move(e));
  return f;
}

void Registry::AddCallback(std::string name, std::string help, Type type, std::vector<std::string> labels,
                           std::function<std::vector<Sample>()> collect) {
  // A sample carries a single value, which cannot express buckets, sum and count.
  if (type == Type::kHistogram) throw std::invalid_argument("a callback cannot be a histogram: " + name);
  CheckNames(name, labels, false);
  auto e = std::make_unique<Entry>();
  e->name = std::move(name);
  e->help = std::move(help);
  e->type = type;
  e->labels = std::move(labels);
  e->collect = std::move(collect);
  Add(std::move(e));
}

std::string Registry::Expose() const {
  std::string out;
  // Held while the collectors run, so a collector must not add metrics to this registry or call
  // Expose() on it: the mutex is not recursive. Each family's mutex is taken inside this one,
  // never the other way round.
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& e : entries_) e->Write(out);
  return out;
}

// --- the format -----------------------------------------------------------------

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // Works character by character on the input, so the backslashes it adds are not escaped again. A
  // raw quote would end the value early and a raw line break would split the sample line.
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string EscapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  // Quotes stay as they are, since the help text is not written between quotes.
  for (char c : help) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Whole numbers are written without an exponent: 3.0 gives "3". The limit also keeps the cast
  // within long long; 1e15 itself takes the path below and gives "1e+15".
  if (v == std::trunc(v) && std::fabs(v) < 1e15) {
    char buf[32];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
    return std::string(buf, p);
  }
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double, 0.1
  // as "0.1", whatever the locale.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, p);
}

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    // Digits are allowed anywhere but in first place: "a1" passes, "1a" does not.
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  // One leading underscore is accepted, two are not. Unlike metric names, labels may not contain a
  // colon.
  if (name.empty() || name.starts_with("__")) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// --- the process ---------------------------------------------------------------

namespace {

// Fields of /proc/self/stat after the command (which may hold blanks and parentheses).
std::vector<std::string> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> fields;
  // The last parenthesis is the one that ends the command: in "42 (a) b) S 1" the fields have to
  // start at S, not at b.
  std::size_t close = line.rfind(')');
  // An unreadable file also ends here with no fields, which is why the callers check the size
  // before indexing.
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 1));
  std::string f;
  while (rest >> f) fields.push_back(f);
  return fields;  // fields[0] is the state (field 3 of proc(5))
}

double BootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      double t = 0;
      in >> t;
      return t;
    }
    // Skips the rest of the line, so that only the first word of each line is compared with the
    // key.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

// Entries of /proc/self/fd, less the one the listing itself holds open.
double OpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 0;
  double n = 0;
  while (dirent* e = readdir(dir)) {
    // Leaves out "." and ".."; the descriptors are listed by number.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n > 0 ? n - 1 : 0;
}

}  // namespace

// To be called once per registry: a second call throws at the first name, which is already taken.
void AddProcessMetrics(Registry& registry) {
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // The label values are empty to match the empty label list; Write() leaves out samples whose
  // count differs.
  auto one = [](double v) { return std::vector<Sample>{Sample{{}, v}}; };
  registry.AddCallback("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                       Type::kCounter, {}, [=] {
                         std::vector<std::string> f = StatFields();
                         // With too few fields no sample is returned, so the metric shows its HELP
                         // and TYPE lines but no value.
                         if (f.size() < 13) return std::vector<Sample>{};
                         // Field n of proc(5) is at index n - 3, so utime (14) is f[11] and stime
                         // (15) is f[12]. Both are in clock ticks: 250 + 50 at 100 ticks a second
                         // is 3 seconds.
                         return one((std::stod(f[11]) + std::stod(f[12])) / ticks);  // utime, stime
                       });
  registry.AddCallback("process_open_fds", "Number of open file descriptors.", Type::kGauge, {},
                       [=] { return one(OpenFds()); });
  registry.AddCallback("process_max_fds", "Maximum number of open file descriptors.", Type::kGauge, {}, [=] {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::vector<Sample>{};
    // The soft limit, the one at which opening a further descriptor fails.
    return one(static_cast<double>(limit.rlim_cur));
  });
  registry.AddCallback("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::kGauge, {},
                       [=] {
                         std::vector<std::string> f = StatFields();
                         if (f.size() < 22) return std::vector<Sample>{};
                         return one(std::stod(f[20]));  // vsize
                       });
  registry.AddCallback("process_resident_memory_bytes", "Resident memory size in bytes.", Type::kGauge, {},
                       [=] {
                         std::vector<std::string> f = StatFields();
                         if (f.size() < 22) return std::vector<Sample>{};
                         return one(std::stod(f[21]) * page);  // rss in pages
                       });
  // The start time does not change: read once.
  double start = 0;
  // Field 22 counts ticks from boot to the start of the process, so the boot time is added: 500
  // ticks at 100 a second is 5 seconds after boot. With too few fields the value stays 0.
  if (std::vector<std::string> f = StatFields(); f.size() >= 20)
    start = BootTime() + std::stod(f[19]) / ticks;
  registry.AddCallback("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                       Type::kGauge, {}, [=] { return one(start); });
}

}  // namespace metrics
