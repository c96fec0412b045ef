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

// Makes room for `extra` more elements in one allocation, so an impossible
// size fails at once with bad_alloc instead of growing step by step.
template <class T>
void reserve_more(std::vector<T>& v, std::uint64_t extra) {
  std::size_t want;
  if (!checked_add(v.size(), extra, want) || want > v.max_size()) throw std::bad_alloc();
  if (want <= v.capacity()) return;
  v.reserve(std::max(want, std::min(v.max_size(), v.capacity() * 2)));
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

// Run-length encoding of the emitted (instant, code) sequence, with the
// seen-before flag as part of the run key.
class RunBuilder {
 public:
  explicit RunBuilder(std::vector<ImputedRun>& out) : out_(out) {}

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
  void reserve(std::uint64_t extra) { reserve_more(out_, extra); }

  void close() {
    if (!open_) return;
    out_.push_back({start_, code_, static_cast<std::uint32_t>(len_)});
    open_ = false;
  }

 private:
  void open(i128 t, std::uint32_t code, bool seen) {
    open_ = true;
    start_ = static_cast<std::int64_t>(t);
    code_ = code;
    seen_flag_ = seen;
    len_ = 0;
  }

  std::vector<ImputedRun>& out_;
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
void fill_gap(RunBuilder& runs, i128 a, i128 b, const std::vector<Block>& blocks) {
  if (blocks.empty()) return;
  std::uint64_t per_day = 0;
  bool uniform = true;
  for (const Block& bl : blocks) {
    per_day += static_cast<std::uint64_t>((bl.end - bl.begin) / kSliceMs);
    uniform &= bl.code == blocks.front().code;
  }
  if (!uniform) {
    // At most one record per change of code around the day, per day: an
    // impossible size fails at once instead of growing towards it.
    std::uint64_t changes = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i)
      changes += blocks[i].code != blocks[(i + blocks.size() - 1) % blocks.size()].code;
    std::uint64_t bound;
    const auto days = static_cast<std::uint64_t>((b - a) / kDayMs) + 2;
    if (__builtin_mul_overflow(days, changes, &bound)) throw std::bad_alloc();
    runs.reserve(bound);
  }
  i128 t = a;
  while (t <= b) {
    const i128 d0 = floor_div128(t, kDayMs) * kDayMs;
    const i128 tod = t - d0;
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

// One user's instants, kept in a growing vector.
struct RowVector {
  std::vector<ExpandedRow>& out;
  std::size_t size() const { return out.size(); }
  std::int64_t slice(std::size_t k) const { return out[k].slice_ms; }
  void make_room(std::uint64_t count) { reserve_more(out, count); }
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
  void make_room(std::uint64_t) const {}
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
    out.make_room(count);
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

// How many instants expand_user emits for one user: the size of the union
// of the rows' instants, found from the rows' bounds alone.
std::uint64_t count_user_slices(std::span<const std::int64_t> starts, std::span<const std::int64_t> ends,
                                std::span<const std::size_t> user_indices) {
  // Rows in time order without overlap: the plain sum.
  std::uint64_t total = 0;
  std::int64_t max_emitted = 0;
  bool any = false;
  bool disjoint = true;
  for (std::size_t i : user_indices) {
    std::int64_t f;
    std::uint64_t count;
    if (!row_slices(starts[i], ends[i], f, count)) continue;
    if (any && f <= max_emitted) {
      disjoint = false;
      break;
    }
    total += count;
    max_emitted = nth_slice(f, count - 1);
    any = true;
  }
  if (disjoint) return total;
  // Otherwise merge the rows' [first, last] instants in time order. Both are
  // multiples of the slice, so a union of k slices spans (k - 1) slices.
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  for (std::size_t i : user_indices) {
    std::int64_t f;
    std::uint64_t count;
    if (row_slices(starts[i], ends[i], f, count)) spans.emplace_back(f, nth_slice(f, count - 1));
  }
  std::sort(spans.begin(), spans.end());
  const auto slices_between = [](std::int64_t a, std::int64_t b) {
    return (static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a)) / kSliceMs + 1;
  };
  total = 0;
  std::int64_t lo = spans.front().first, hi = spans.front().second;
  for (const auto& [f, l] : spans) {
    if (f > hi) {
      total += slices_between(lo, hi);
      lo = f;
      hi = l;
    } else {
      hi = std::max(hi, l);
    }
  }
  return total + slices_between(lo, hi);
}

}  // namespace

std::vector<ExpandedRow> expand_5min_for_user(std::span<const std::int64_t> starts,
                                              std::span<const std::int64_t> ends,
                                              std::span<const std::size_t> user_indices) {
  std::vector<ExpandedRow> out;
  RowVector sink{out};
  expand_user(starts, ends, user_indices, sink);
  return out;
}

Expand5MinBatch expand_5min_trajectory_batch_indexed_impl(std::span<const std::int64_t> starts,
                                                          std::span<const std::int64_t> ends,
                                                          std::span<const std::size_t> indices,
                                                          std::span<const std::size_t> group_ends) {
  const auto user_rows = [&](std::size_t g) {
    const std::size_t b = g == 0 ? 0 : group_ends[g - 1];
    return indices.subspan(b, group_ends[g] - b);
  };
  // The instants are counted before anything is written: an output too
  // large to hold is refused at the allocation, before any work on it.
  Expand5MinBatch out;
  size_then_fill(
      group_ends.size(), [&](std::size_t g) { return count_user_slices(starts, ends, user_rows(g)); },
      [&](std::size_t total) { size_columns(total, out.user_range_idx, out.slice_ms, out.source_row_idx); },
      [&](std::size_t g, std::size_t begin, std::size_t end) {
        BatchSlice sink{out, g, begin, end};
        expand_user(starts, ends, user_rows(g), sink);
        if (sink.n != end - begin) internal_failure("a user's instants fall short of their count");
      });
  return out;
}

std::vector<ImputedRun> expand_5min_with_imputation_for_user(std::span<const std::int64_t> starts,
                                                             std::span<const std::int64_t> ends,
                                                             std::span<const std::uint32_t> codes,
                                                             std::span<const std::size_t> user_indices) {
  std::vector<ImputedRun> out;
  std::vector<ExpandedRow> rows = expand_5min_for_user(starts, ends, user_indices);
  if (rows.empty()) return out;
  std::vector<std::pair<std::int64_t, std::uint32_t>> observed(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) observed[k] = {rows[k].slice_ms, codes[rows[k].source_row]};
  std::vector<ExpandedRow>().swap(rows);
  std::sort(observed.begin(), observed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  std::array<Tally, 3> tallies;
  for (const auto& [t, code] : observed) {
    const int w = anchor_window(hour_of_day(t));
    if (w >= 0) tallies[w].add(code);
  }
  std::vector<Block> blocks;
  for (int w = 0; w < 3; ++w)
    if (auto a = tallies[w].anchor()) blocks.push_back({kWindowBounds[w].first, kWindowBounds[w].second, *a});

  // Observed instants are unique and sorted, so the observed map is a walk.
  RunBuilder runs(out);
  for (std::size_t k = 0; k < observed.size(); ++k) {
    runs.add(observed[k].first, observed[k].second, 1);
    if (k + 1 < observed.size()) {
      const i128 a = static_cast<i128>(observed[k].first) + kSliceMs;
      const i128 b = static_cast<i128>(observed[k + 1].first) - kSliceMs;
      if (a <= b) fill_gap(runs, a, b, blocks);
    }
  }
  runs.close();
  return out;
}

ImputedRunBatch expand_5min_trajectory_with_imputation_batch_indexed_impl(std::span<const std::int64_t> starts,
                                                                          std::span<const std::int64_t> ends,
                                                                          std::span<const std::uint32_t> codes,
                                                                          std::span<const std::size_t> indices,
                                                                          std::span<const std::size_t> group_ends) {
  auto per_user = parallel_map<std::vector<ImputedRun>>(group_ends.size(), [&](std::size_t g) {
    const std::size_t b = g == 0 ? 0 : group_ends[g - 1];
    return expand_5min_with_imputation_for_user(starts, ends, codes, indices.subspan(b, group_ends[g] - b));
  });
  ImputedRunBatch out;
  flatten_group_buffers(
      per_user,
      [&](std::size_t total) {
        size_columns(total, out.user_range_idx, out.run_start_ms, out.location_code, out.run_length);
      },
      [&](std::size_t k, std::size_t g, std::size_t, const ImputedRun& r) {
        out.user_range_idx[k] = g;
        out.run_start_ms[k] = r.run_start_ms;
        out.location_code[k] = r.location_code;
        out.run_length[k] = r.run_length;
      });
  return out;
}

}  // namespace trakelo
