#include "preprocessing/expand_5min.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "utils/flat_lists.h"
#include "utils/helpers.h"
#include "utils/memory_fit.h"
#include "utils/parallel.h"
#include "utils/result.h"

namespace trakelo {

namespace {

using i128 = __int128;

constexpr std::int64_t kHourMs = 3600000;
constexpr std::int64_t kDayMs = 86400000;
constexpr std::uint64_t kMaxRunLength = std::numeric_limits<std::uint32_t>::max();

// First instant and number of instants of the row [s, e]; false when the row
// has none or its arithmetic would leave the signed 64-bit range.
bool row_slices(std::int64_t s, std::int64_t e, std::int64_t& first, std::uint64_t& count) {
  if (s == kMissingTimeMs || e == kMissingTimeMs) return false;
  std::int64_t rs = s % kSliceMs;
  if (rs < 0) rs += kSliceMs;
  std::int64_t f = s;
  if (rs != 0) {
    if (__builtin_add_overflow(s, kSliceMs - rs, &f)) return false;
  }
  std::int64_t re = e % kSliceMs;
  if (re < 0) re += kSliceMs;
  std::int64_t l;
  if (__builtin_sub_overflow(e, re, &l)) return false;
  if (f > l) return false;
  first = f;
  count = (static_cast<std::uint64_t>(l) - static_cast<std::uint64_t>(f)) / kSliceMs + 1;
  return true;
}

// The k-th instant after f, for k within the row (the sum stays in range;
// unsigned arithmetic avoids an intermediate overflow).
std::int64_t nth_slice(std::int64_t f, std::uint64_t k) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(f) + k * static_cast<std::uint64_t>(kSliceMs));
}

// Distinct instants of one user: the size of the union of its rows'
// instants (they all lie on the 5-minute grid). Follows the rows, so the
// output can be sized, and refused, before any of it is made.
std::uint64_t distinct_instants(std::span<const std::int64_t> starts, std::span<const std::int64_t> ends,
                                std::span<const std::size_t> user_indices) {
  // Rows in time order without overlap (the usual case): the plain sum.
  std::uint64_t total = 0;
  std::int64_t last_instant = 0;
  bool any = false;
  bool in_order = true;
  for (std::size_t i : user_indices) {
    std::int64_t f;
    std::uint64_t count;
    if (!row_slices(starts[i], ends[i], f, count)) continue;
    if (any && f <= last_instant) {
      in_order = false;
      break;
    }
    total += count;
    last_instant = nth_slice(f, count - 1);
    any = true;
  }
  if (in_order) return total;
  // Otherwise merge the rows' first and last instants in time order.
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  spans.reserve(user_indices.size());
  for (std::size_t i : user_indices) {
    std::int64_t f;
    std::uint64_t count;
    if (row_slices(starts[i], ends[i], f, count)) spans.emplace_back(f, nth_slice(f, count - 1));
  }
  std::sort(spans.begin(), spans.end());
  total = 0;
  std::size_t k = 0;
  while (k < spans.size()) {
    const std::int64_t first = spans[k].first;
    std::int64_t last = spans[k].second;
    for (++k; k < spans.size() && spans[k].first <= last; ++k) last = std::max(last, spans[k].second);
    total += (static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first)) / kSliceMs + 1;
  }
  return total;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && (a < 0)) --q;
  return q;
}
i128 floor_div128(i128 a, i128 b) {
  i128 q = a / b;
  if ((a % b != 0) && (a < 0)) --q;
  return q;
}

int hour_of_day(std::int64_t t) {
  std::int64_t h = floor_div(t, kHourMs) % 24;
  if (h < 0) h += 24;
  return static_cast<int>(h);
}

int anchor_window(int hour) {
  if (hour >= 2 && hour <= 5) return 0;
  if (hour == 10) return 1;
  if (hour >= 14 && hour <= 16) return 2;
  return -1;
}

// Time-of-day bounds [begin, end) of the three anchor windows.
constexpr std::array<std::pair<std::int64_t, std::int64_t>, 3> kWindowBounds = {
    std::pair<std::int64_t, std::int64_t>{2 * kHourMs, 6 * kHourMs},
    {10 * kHourMs, 11 * kHourMs},
    {14 * kHourMs, 17 * kHourMs}};

struct Tally {
  struct Entry {
    std::uint64_t count = 0;
    std::uint64_t first_seen = 0;
  };
  absl::flat_hash_map<std::uint32_t, Entry> codes;
  std::uint64_t total = 0;

  void add(std::uint32_t code) {
    auto [it, inserted] = codes.try_emplace(code);
    if (inserted) it->second.first_seen = total;
    ++it->second.count;
    ++total;
  }
  std::optional<std::uint32_t> anchor() const {
    if (total == 0) return std::nullopt;
    std::uint32_t best = 0;
    const Entry* b = nullptr;
    for (const auto& [code, e] : codes) {
      if (!b || e.count > b->count || (e.count == b->count && e.first_seen < b->first_seen)) {
        best = code;
        b = &e;
      }
    }
    return best;
  }
};

// Where the run records go. Counting keeps none, only their number.
struct CountRuns {
  static constexpr bool kCounting = true;
  void put(const ImputedRun&) {}
};

// One user's records, in a vector reserved to their count.
struct RunList {
  static constexpr bool kCounting = false;
  std::vector<ImputedRun>& out;
  void put(const ImputedRun& r) { out.push_back(r); }
};

// One user's records, written into its slice of the batch columns, which
// the count pass sized exactly.
struct RunSlice {
  static constexpr bool kCounting = false;
  ImputedRunBatch& batch;
  std::size_t group, at, end;
  void put(const ImputedRun& r) {
    if (at == end) internal_failure("a user's imputed runs exceed their count");
    batch.user_range_idx[at] = group;
    batch.run_start_ms[at] = r.run_start_ms;
    batch.location_code[at] = r.location_code;
    batch.run_length[at] = r.run_length;
    ++at;
  }
};

// Run-length encoding of the emitted (instant, code) sequence, with the
// seen-before flag as part of the run key; records go to the sink.
template <class Sink>
class RunBuilder {
 public:
  explicit RunBuilder(Sink& out) : out_(out) {}

  // `count` instants of `code`: t, t + 5 min, ...
  void add(i128 t, std::uint32_t code, std::uint64_t count) {
    while (count > 0) {
      if (seen_.insert(code).second) {
        // A code's first emitted instant is a run of its own.
        close();
        open(t, code, false);
        len_ = 1;
        t += kSliceMs;
        --count;
        continue;
      }
      if (!(open_ && code_ == code && seen_flag_ && len_ < kMaxRunLength)) {
        close();
        open(t, code, true);
      }
      const std::uint64_t take = std::min(count, kMaxRunLength - len_);
      len_ += take;
      count -= take;
      t += static_cast<i128>(take) * kSliceMs;
    }
  }

  // How many whole days of `per_day` instants, all of `code`, the open run
  // can take without a new record (0 when it is not such a run).
  std::uint64_t days_it_can_absorb(std::uint32_t code, std::uint64_t per_day) const {
    if (!open_ || code_ != code || !seen_flag_ || per_day == 0) return 0;
    return (kMaxRunLength - len_) / per_day;
  }
  void extend(std::uint64_t n) { len_ += n; }

  void close() {
    if (!open_) return;
    out_.put({start_, code_, static_cast<std::uint32_t>(len_)});
    ++records_;
    open_ = false;
  }

  static constexpr bool counting() { return Sink::kCounting; }
  std::uint64_t records() const { return records_; }
  // Counting only: `n` more records, as a repeat of days already walked.
  void count_more(std::uint64_t n) {
    if (__builtin_add_overflow(records_, n, &records_)) throw std::bad_alloc();
  }
  // What decides the records of the instants to come.
  struct State {
    bool open = false;
    std::uint32_t code = 0;
    bool seen_flag = false;
    std::uint64_t len = 0;
    std::size_t seen = 0;
    bool operator==(const State&) const = default;
  };
  State state() const { return {open_, code_, seen_flag_, len_, seen_.size()}; }

 private:
  void open(i128 t, std::uint32_t code, bool seen) {
    open_ = true;
    start_ = static_cast<std::int64_t>(t);
    code_ = code;
    seen_flag_ = seen;
    len_ = 0;
  }

  Sink& out_;
  std::uint64_t records_ = 0;
  absl::flat_hash_set<std::uint32_t> seen_;
  bool open_ = false;
  std::int64_t start_ = 0;
  std::uint32_t code_ = 0;
  bool seen_flag_ = false;
  std::uint64_t len_ = 0;
};

struct Block {
  std::int64_t begin;  // time of day, inclusive
  std::int64_t end;    // time of day, exclusive
  std::uint32_t code;
};

// Emits the unobserved instants a..b (multiples of 5 minutes, a <= b): each
// takes the anchor of its window; instants outside an anchored window are
// skipped. Whole days of one anchor code extend the open run at once.
template <class Runs>
void fill_gap(Runs& runs, i128 a, i128 b, const std::vector<Block>& blocks) {
  if (blocks.empty()) return;
  std::uint64_t per_day = 0;
  bool uniform = true;
  for (const Block& bl : blocks) {
    per_day += static_cast<std::uint64_t>((bl.end - bl.begin) / kSliceMs);
    uniform &= bl.code == blocks.front().code;
  }
  // Counting: once a whole day leaves the builder as it found it, every
  // further whole day adds the same records, so they are counted at once.
  bool have_day = false;
  typename Runs::State day_state{};
  std::uint64_t day_records = 0;
  i128 t = a;
  while (t <= b) {
    const i128 d0 = floor_div128(t, kDayMs) * kDayMs;
    const i128 tod = t - d0;
    if (tod == 0 && !uniform && runs.counting()) {
      const typename Runs::State now = runs.state();
      if (have_day && now == day_state && d0 + kDayMs - kSliceMs <= b) {
        const auto days = static_cast<std::uint64_t>((b - d0 + kSliceMs) / kDayMs);
        std::uint64_t more;
        if (__builtin_mul_overflow(days, runs.records() - day_records, &more)) throw std::bad_alloc();
        runs.count_more(more);
        t = d0 + static_cast<i128>(days) * kDayMs;
        have_day = false;
        continue;
      }
      have_day = true;
      day_state = now;
      day_records = runs.records();
    }
    if (tod == 0 && uniform && d0 + kDayMs - kSliceMs <= b) {
      const std::uint64_t full_days = static_cast<std::uint64_t>((b - d0 + kSliceMs) / kDayMs);
      const std::uint64_t k = std::min(full_days, runs.days_it_can_absorb(blocks.front().code, per_day));
      if (k > 0) {
        runs.extend(k * per_day);
        t = d0 + static_cast<i128>(k) * kDayMs;
        continue;
      }
    }
    const Block* next = nullptr;
    for (const Block& bl : blocks) {
      if (bl.end > tod) {
        next = &bl;
        break;
      }
    }
    if (!next) {
      t = d0 + kDayMs;
      continue;
    }
    const i128 start = d0 + std::max<i128>(next->begin, tod);
    if (start > b) break;
    const i128 end = std::min<i128>(d0 + next->end - kSliceMs, b);
    runs.add(start, next->code, static_cast<std::uint64_t>((end - start) / kSliceMs) + 1);
    t = end + kSliceMs;
  }
}

// One user's instants, in a vector reserved to their count.
struct RowVector {
  std::vector<ExpandedRow>& out;
  std::size_t size() const { return out.size(); }
  std::int64_t slice(std::size_t k) const { return out[k].slice_ms; }
  void push(std::int64_t t, std::uint64_t row) { out.push_back({t, row}); }
};

// One user's instants, written into its slice of the batch columns, which
// the count pass sized exactly.
struct BatchSlice {
  Expand5MinBatch& batch;
  std::size_t group, begin, end;
  std::size_t n = 0;
  std::size_t size() const { return n; }
  std::int64_t slice(std::size_t k) const { return batch.slice_ms[begin + k]; }
  void push(std::int64_t t, std::uint64_t row) {
    if (begin + n == end) internal_failure("a user's instants exceed their count");
    batch.user_range_idx[begin + n] = group;
    batch.slice_ms[begin + n] = t;
    batch.source_row_idx[begin + n] = row;
    ++n;
  }
};

// The instants of one user in emission order (see expand_5min_for_user).
template <class Out>
void expand_user(std::span<const std::int64_t> starts, std::span<const std::int64_t> ends,
                 std::span<const std::size_t> user_indices, Out& out) {
  // Rows usually come in time order without overlap; the emitted-instant set
  // is built only once a row reaches back to instants already emitted.
  absl::flat_hash_set<std::int64_t> emitted;
  bool have_set = false;
  std::int64_t max_emitted = 0;
  for (std::size_t i : user_indices) {
    std::int64_t f;
    std::uint64_t count;
    if (!row_slices(starts[i], ends[i], f, count)) continue;
    const std::int64_t l = nth_slice(f, count - 1);
    if (out.size() == 0 || f > max_emitted) {
      for (std::uint64_t k = 0; k < count; ++k) {
        const std::int64_t t = nth_slice(f, k);
        out.push(t, i);
        if (have_set) emitted.insert(t);
      }
      max_emitted = l;
      continue;
    }
    if (!have_set) {
      emitted.reserve(out.size() + count);
      for (std::size_t k = 0; k < out.size(); ++k) emitted.insert(out.slice(k));
      have_set = true;
    }
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::int64_t t = nth_slice(f, k);
      if (emitted.insert(t).second) out.push(t, i);
    }
    max_emitted = std::max(max_emitted, l);
  }
}

// One user's instants in a vector, `count` of them (distinct_instants).
std::vector<ExpandedRow> expand_user_rows(std::span<const std::int64_t> starts, std::span<const std::int64_t> ends,
                                          std::span<const std::size_t> user_indices, std::uint64_t count) {
  std::vector<ExpandedRow> out;
  out.reserve(count);
  RowVector sink{out};
  expand_user(starts, ends, user_indices, sink);
  return out;
}

std::span<const std::size_t> group_rows(std::span<const std::size_t> indices, std::span<const std::size_t> group_ends,
                                        std::size_t g) {
  const std::size_t b = g == 0 ? 0 : group_ends[g - 1];
  return indices.subspan(b, group_ends[g] - b);
}

}  // namespace

std::vector<ExpandedRow> expand_5min_for_user(std::span<const std::int64_t> starts,
                                              std::span<const std::int64_t> ends,
                                              std::span<const std::size_t> user_indices) {
  const std::uint64_t count = distinct_instants(starts, ends, user_indices);
  require_fits_in_memory(count, sizeof(ExpandedRow));
  return expand_user_rows(starts, ends, user_indices, count);
}

Expand5MinBatch expand_5min_trajectory_batch_indexed_impl(std::span<const std::int64_t> starts,
                                                          std::span<const std::int64_t> ends,
                                                          std::span<const std::size_t> indices,
                                                          std::span<const std::size_t> group_ends) {
  // Every user's instants are counted first; an output that cannot be held
  // is refused before any of it is made, and the users then write straight
  // into their slices of the columns.
  Expand5MinBatch out;
  size_then_fill(
      group_ends.size(), [&](std::size_t g) { return distinct_instants(starts, ends, group_rows(indices, group_ends, g)); },
      [&](std::size_t total) { size_columns(total, out.user_range_idx, out.slice_ms, out.source_row_idx); },
      [&](std::size_t g, std::size_t begin, std::size_t end) {
        BatchSlice sink{out, g, begin, end};
        expand_user(starts, ends, group_rows(indices, group_ends, g), sink);
        if (sink.n != end - begin) internal_failure("a user's instants fall short of their count");
      });
  return out;
}

namespace {

// One user's observed instants with their codes, in time order, and the
// anchor of each window.
struct ObservedUser {
  std::vector<std::pair<std::int64_t, std::uint32_t>> observed;
  std::vector<Block> blocks;
};

ObservedUser observe_user(std::span<const std::int64_t> starts, std::span<const std::int64_t> ends,
                          std::span<const std::uint32_t> codes, std::span<const std::size_t> user_indices) {
  ObservedUser u;
  const std::uint64_t count = distinct_instants(starts, ends, user_indices);
  // The expanded rows and the (instant, code) pairs are held together.
  require_fits_in_memory(count, sizeof(ExpandedRow) + sizeof(u.observed[0]));
  std::vector<ExpandedRow> rows = expand_user_rows(starts, ends, user_indices, count);
  if (rows.empty()) return u;
  u.observed.resize(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) u.observed[k] = {rows[k].slice_ms, codes[rows[k].source_row]};
  std::vector<ExpandedRow>().swap(rows);
  std::sort(u.observed.begin(), u.observed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::array<Tally, 3> tallies;
  for (const auto& [t, code] : u.observed) {
    const int w = anchor_window(hour_of_day(t));
    if (w >= 0) tallies[w].add(code);
  }
  for (int w = 0; w < 3; ++w)
    if (auto a = tallies[w].anchor()) u.blocks.push_back({kWindowBounds[w].first, kWindowBounds[w].second, *a});
  return u;
}

// The run records of one user into `out`; returns their number.
template <class Sink>
std::uint64_t walk_runs(const ObservedUser& u, Sink& out) {
  // Observed instants are unique and sorted, so the observed map is a walk.
  RunBuilder<Sink> runs(out);
  const auto& observed = u.observed;
  for (std::size_t k = 0; k < observed.size(); ++k) {
    runs.add(observed[k].first, observed[k].second, 1);
    if (k + 1 < observed.size()) {
      const i128 a = static_cast<i128>(observed[k].first) + kSliceMs;
      const i128 b = static_cast<i128>(observed[k + 1].first) - kSliceMs;
      if (a <= b) fill_gap(runs, a, b, u.blocks);
    }
  }
  runs.close();
  return runs.records();
}

std::uint64_t count_runs(const ObservedUser& u) {
  CountRuns none;
  return walk_runs(u, none);
}

}  // namespace

std::vector<ImputedRun> expand_5min_with_imputation_for_user(std::span<const std::int64_t> starts,
                                                             std::span<const std::int64_t> ends,
                                                             std::span<const std::uint32_t> codes,
                                                             std::span<const std::size_t> user_indices) {
  const ObservedUser u = observe_user(starts, ends, codes, user_indices);
  const std::uint64_t count = count_runs(u);
  require_fits_in_memory(count, sizeof(ImputedRun));
  std::vector<ImputedRun> out;
  out.reserve(count);
  RunList sink{out};
  walk_runs(u, sink);
  return out;
}

ImputedRunBatch expand_5min_trajectory_with_imputation_batch_indexed_impl(std::span<const std::int64_t> starts,
                                                                          std::span<const std::int64_t> ends,
                                                                          std::span<const std::uint32_t> codes,
                                                                          std::span<const std::size_t> indices,
                                                                          std::span<const std::size_t> group_ends) {
  // Every user's records are counted first (whole days at once), so an
  // output that cannot be held is refused before any of it is made; the
  // users then write straight into their slices of the columns.
  ImputedRunBatch out;
  size_then_fill(
      group_ends.size(),
      [&](std::size_t g) { return count_runs(observe_user(starts, ends, codes, group_rows(indices, group_ends, g))); },
      [&](std::size_t total) {
        size_columns(total, out.user_range_idx, out.run_start_ms, out.location_code, out.run_length);
      },
      [&](std::size_t g, std::size_t begin, std::size_t end) {
        RunSlice sink{out, g, begin, end};
        walk_runs(observe_user(starts, ends, codes, group_rows(indices, group_ends, g)), sink);
        if (sink.at != end) internal_failure("a user's imputed runs fall short of their count");
      });
  return out;
}

}  // namespace trakelo
