// Counters for a scrape endpoint: per-thread blocks that the request path
// adds to without a lock, summed when scraped, and a writer of the
// Prometheus text exposition format (version 0.0.4).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

// A fixed number of integer slots, one block of them per thread. A thread
// adds only to its own block, with a plain load and store (no locked
// instruction, no shared cache line); sum() adds up every block. A block
// outlives its thread, so counts of ended threads stay in the sums, and a
// gauge raised on one thread and lowered on another still sums right.
class ShardedCounters {
 public:
  explicit ShardedCounters(size_t slots);
  ShardedCounters(const ShardedCounters&) = delete;
  ShardedCounters& operator=(const ShardedCounters&) = delete;
  // Destroy only once no thread adds any more.
  ~ShardedCounters();

  class Shard;
  // The calling thread's block: for several additions in a row, found once.
  Shard local();
  void add(size_t slot, int64_t v);
  size_t slots() const { return slots_; }
  // Each slot summed over all blocks; any thread.
  std::vector<int64_t> sum() const;

 private:
  // Blocks are whole cache lines, so two threads' blocks share none.
  static constexpr size_t kPerLine = 8;
  struct alignas(64) Line {
    std::atomic<int64_t> v[kPerLine];
  };
  Line* localBlock();  // the calling thread's block, made on first use
  Line* makeLocal();

  size_t slots_;
  uint64_t id_;
  mutable std::mutex mu_;  // guards blocks_: a thread's first add and sum() only
  std::vector<std::unique_ptr<Line[]>> blocks_;
};

// One thread's block of a ShardedCounters; use it on that thread only.
class ShardedCounters::Shard {
 public:
  void add(size_t slot, int64_t v) {
    std::atomic<int64_t>& c = lines_[slot / kPerLine].v[slot % kPerLine];
    c.store(c.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
  }

 private:
  friend class ShardedCounters;
  explicit Shard(Line* lines) : lines_(lines) {}
  Line* lines_;
};

inline ShardedCounters::Shard ShardedCounters::local() { return Shard(localBlock()); }
inline void ShardedCounters::add(size_t slot, int64_t v) { local().add(slot, v); }

// A label's name and value.
using Label = std::pair<std::string_view, std::string_view>;

// Builds an exposition text: families, each with its HELP and TYPE lines,
// then its samples.
class Exposition {
 public:
  // type: "counter", "gauge" or "histogram".
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, std::span<const Label> labels, int64_t value);
  void sample(std::string_view name, std::span<const Label> labels, double value);
  void sample(std::string_view name, std::initializer_list<Label> labels, int64_t value) {
    sample(name, std::span<const Label>(labels.begin(), labels.size()), value);
  }
  // The samples of one histogram series: counts[i] observations fell at or
  // below bounds[i] and above the bound before; counts has one more entry
  // than bounds, for those above the last. Writes cumulative _bucket lines
  // with le (the last "+Inf"), _sum and _count.
  void histogram(std::string_view name, std::span<const Label> labels, std::span<const double> bounds,
                 std::span<const int64_t> counts, double sum);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void head(std::string_view name, std::span<const Label> labels, std::span<const Label> extra = {});
  std::string out_;
};

// Content-Type of the text format.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label value as written between its quotes: backslash, double quote and
// line feed escaped.
std::string escapeLabelValue(std::string_view v);
// HELP text: backslash and line feed escaped.
std::string escapeHelp(std::string_view v);
// A sample value: integers without a fraction, others in the shortest form
// that reads back the same, and "+Inf", "-Inf", "NaN".
std::string formatValue(double v);

}  // namespace metrics
