/*
 * Keeps counters in per-thread blocks and writes numbers out as Prometheus text. An add looks up
 * the thread's block by the set's id; on a miss, makeLocal() creates one and registers it under
 * the mutex that sum() also takes. The text half shares no state with the counters: a caller
 * carries values from one to the other. Exposition only appends, so the order of calls is the
 * order of the output, and family() has to come before its samples.
 */
#include "metrics/metrics.h"

#include <charconv>
#include <cmath>

namespace metrics {

namespace {
// Ids are handed out once and not reused. A thread's list may still hold an entry for a destroyed
// set, and a new set at the same address must not match it.
std::atomic<uint64_t> nextId{1};
}

ShardedCounters::ShardedCounters(size_t slots) : slots_(slots), id_(nextId.fetch_add(1)) {}

ShardedCounters::~ShardedCounters() = default;

ShardedCounters::Line* ShardedCounters::localBlock() {
  // One entry per set of counters this thread has added to; usually one.
  thread_local std::vector<std::pair<uint64_t, Line*>> mine;
  for (auto& [id, block] : mine)
    if (id == id_) return block;
  Line* block = makeLocal();
  mine.emplace_back(id_, block);
  return block;
}

ShardedCounters::Line* ShardedCounters::makeLocal() {
  // Rounded up to whole lines: 8 slots take (8 + 7) / 8 = 1 line, 9 slots take 2.
  size_t lines = (slots_ + kPerLine - 1) / kPerLine;
  auto block = std::make_unique<Line[]>(lines);
  for (size_t i = 0; i < lines; i++)
    for (auto& c : block[i].v) c.store(0, std::memory_order_relaxed);
  // Registering under the lock also publishes the zeroes stored above to a thread in sum().
  std::lock_guard lock(mu_);
  blocks_.push_back(std::move(block));
  // Growing blocks_ moves the owning pointers, not the arrays, so the address a thread remembers
  // stays valid for the life of the set.
  return blocks_.back().get();
}

// Not a snapshot: threads may add during the walk, so two slots can reflect slightly different
// moments.
std::vector<int64_t> ShardedCounters::sum() const {
  std::vector<int64_t> out(slots_, 0);
  std::lock_guard lock(mu_);
  for (const auto& block : blocks_)
    for (size_t i = 0; i < slots_; i++) out[i] += block[i / kPerLine].v[i % kPerLine].load(std::memory_order_relaxed);
  return out;
}

std::string escapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string escapeHelp(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string formatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  // NaN and the infinities are gone by now, and below 1e15 the cast to int64_t is exact. Negative
  // zero comes out as "0".
  if (v == std::trunc(v) && std::fabs(v) < 1e15) {
    auto r = std::to_chars(buf, buf + sizeof buf, int64_t(v));
    return std::string(buf, r.ptr);
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

void Exposition::family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  out_ += escapeHelp(help);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void Exposition::head(std::string_view name, std::span<const Label> labels, std::span<const Label> extra) {
  out_ += name;
  if (labels.empty() && extra.empty()) {
    out_ += ' ';
    return;
  }
  out_ += '{';
  // Shared by both parts, so a comma also separates the last of labels from the first of extra.
  bool first = true;
  for (auto part : {labels, extra}) {
    for (const auto& [k, v] : part) {
      if (!first) out_ += ',';
      first = false;
      out_ += k;
      out_ += "=\"";
      out_ += escapeLabelValue(v);
      out_ += '"';
    }
  }
  out_ += "} ";
}

void Exposition::sample(std::string_view name, std::span<const Label> labels, int64_t value) {
  head(name, labels);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  out_ += '\n';
}

void Exposition::sample(std::string_view name, std::span<const Label> labels, double value) {
  head(name, labels);
  out_ += formatValue(value);
  out_ += '\n';
}

void Exposition::histogram(std::string_view name, std::span<const Label> labels, std::span<const double> bounds,
                           std::span<const int64_t> counts, double sum) {
  std::string bucket = std::string(name) + "_bucket";
  int64_t cumulative = 0;
  // One round more than there are bounds, for "+Inf"; a missing count adds 0.
  for (size_t i = 0; i <= bounds.size(); i++) {
    cumulative += i < counts.size() ? counts[i] : 0;
    // A named string, because the Label below only views its characters.
    std::string le = i < bounds.size() ? formatValue(bounds[i]) : "+Inf";
    Label extra[] = {{"le", le}};
    head(bucket, labels, extra);
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, cumulative);
    out_.append(buf, r.ptr);
    out_ += '\n';
  }
  sample(std::string(name) + "_sum", labels, sum);
  // The final running total, so _count equals the "+Inf" bucket.
  sample(std::string(name) + "_count", labels, cumulative);
}

}  // namespace metrics
