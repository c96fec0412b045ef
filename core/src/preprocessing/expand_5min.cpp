#include "preprocessing/expand_5min.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "utils/helpers.h"
#include "utils/memory_fit.h"
#include "utils/parallel.h"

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
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;  // first and last instant
  spans.reserve(user_indices.size());
  for (std::size_t i : user_indices) {
    std::int64_t f;
    std::uint64_t count;
    if (row_slices(starts[i], ends[i], f, count)) spans.emplace_back(f, nth_slice(f, count - 1));
  }
  std::sort(spans.begin(), spans.end());
  std::uint64_t total = 0;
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

// Run-length encoding of the emitted (instant, code) sequence, with the
// seen-before flag as part of the run key. Without an output vector it only
// counts the records.
class RunBuilder {
 public:
  explicit RunBuilder(std::vector<ImputedRun>* out) : out_(out) {}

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
    if (out_) out_->push_back({start_, code_, static_cast<std::uint32_t>(len_)});
    ++records_;
    open_ = false;
  }

  bool counting() const { return out_ == nullptr; }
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

  std::vector<ImputedRun>* out_;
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
void fill_gap(RunBuilder& runs, i128 a, i128 b, const std::vector<Block>& blocks) {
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
  RunBuilder::State day_state{};
  std::uint64_t day_records = 0;
  i128 t = a;
  while (t <= b) {
    const i128 d0 = floor_div128(t, kDayMs) * kDayMs;
    const i128 tod = t - d0;
    if (tod == 0 && !uniform && runs.counting()) {
      const RunBuilder::State now = runs.state();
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

std::span<const std::size_t> group_rows(std::span<const std::size_t> indices, std::span<const std::size_t> group_ends,
                                        std::size_t g) {
  const std::size_t b = g == 0 ? 0 : group_ends[g - 1];
  return indices.subspan(b, group_ends[g] - b);
}

// Sums per-group counts and refuses a total that cannot be held, with
// `bytes_each` bytes per item, before anything is written.
std::uint64_t checked_total(std::span<const std::uint64_t> counts, std::uint64_t bytes_each) {
  std::uint64_t total = 0;
  for (std::uint64_t c : counts)
    if (__builtin_add_overflow(total, c, &total)) throw std::bad_alloc();
  require_fits_in_memory(total, bytes_each);
  return total;
}

}  // namespace

namespace {

// The instants of one user, `count` of them (distinct_instants).
std::vector<ExpandedRow> expand_user(std::span<const std::int64_t> starts, std::span<const std::int64_t> ends,
                                     std::span<const std::size_t> user_indices, std::uint64_t count_all) {
  std::vector<ExpandedRow> out;
  out.reserve(count_all);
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
    if (out.empty() || f > max_emitted) {
      for (std::uint64_t k = 0; k < count; ++k) {
        const std::int64_t t = nth_slice(f, k);
        out.push_back({t, i});
        if (have_set) emitted.insert(t);
      }
      max_emitted = l;
      continue;
    }
    if (!have_set) {
      emitted.reserve(out.size() + count);
      for (const ExpandedRow& r : out) emitted.insert(r.slice_ms);
      have_set = true;
    }
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::int64_t t = nth_slice(f, k);
      if (emitted.insert(t).second) out.push_back({t, i});
    }
    max_emitted = std::max(max_emitted, l);
  }
  return out;
}

}  // namespace

std::vector<ExpandedRow> expand_5min_for_user(std::span<const std::int64_t> starts,
                                              std::span<const std::int64_t> ends,
                                              std::span<const std::size_t> user_indices) {
  const std::uint64_t count = distinct_instants(starts, ends, user_indices);
  require_fits_in_memory(count, sizeof(ExpandedRow));
  return expand_user(starts, ends, user_indices, count);
}

Expand5MinBatch expand_5min_trajectory_batch_indexed_impl(std::span<const std::int64_t> starts,
                                                          std::span<const std::int64_t> ends,
                                                          std::span<const std::size_t> indices,
                                                          std::span<const std::size_t> group_ends) {
  const std::size_t groups = group_ends.size();
  // Counted first: the per-user rows and the output columns are held together.
  const auto counts = parallel_map<std::uint64_t>(
      groups, [&](std::size_t g) { return distinct_instants(starts, ends, group_rows(indices, group_ends, g)); });
  checked_total(counts, sizeof(ExpandedRow) + 3 * sizeof(std::uint64_t));
  auto per_user = parallel_map<std::vector<ExpandedRow>>(
      groups, [&](std::size_t g) { return expand_user(starts, ends, group_rows(indices, group_ends, g), counts[g]); });
  std::vector<std::size_t> offsets(groups + 1, 0);
  for (std::size_t g = 0; g < groups; ++g)
    if (!checked_add(offsets[g], per_user[g].size(), offsets[g + 1])) throw std::bad_alloc();
  Expand5MinBatch out;
  const std::size_t m = offsets[groups];
  out.user_range_idx.resize(m);
  out.slice_ms.resize(m);
  out.source_row_idx.resize(m);
  parallel_each(groups, [&](std::size_t g) {
    std::size_t o = offsets[g];
    for (const ExpandedRow& r : per_user[g]) {
      out.user_range_idx[o] = g;
      out.slice_ms[o] = r.slice_ms;
      out.source_row_idx[o] = r.source_row;
      ++o;
    }
    std::vector<ExpandedRow>().swap(per_user[g]);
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
  std::vector<ExpandedRow> rows = expand_user(starts, ends, user_indices, count);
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

// The run records of one user into `out`, or only their number when `out`
// is null.
std::uint64_t walk_runs(const ObservedUser& u, std::vector<ImputedRun>* out) {
  // Observed instants are unique and sorted, so the observed map is a walk.
  RunBuilder runs(out);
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

std::uint64_t count_imputed_runs(std::span<const std::int64_t> starts, std::span<const std::int64_t> ends,
                                 std::span<const std::uint32_t> codes, std::span<const std::size_t> user_indices) {
  return walk_runs(observe_user(starts, ends, codes, user_indices), nullptr);
}

}  // namespace

std::vector<ImputedRun> expand_5min_with_imputation_for_user(std::span<const std::int64_t> starts,
                                                             std::span<const std::int64_t> ends,
                                                             std::span<const std::uint32_t> codes,
                                                             std::span<const std::size_t> user_indices) {
  const ObservedUser u = observe_user(starts, ends, codes, user_indices);
  const std::uint64_t count = walk_runs(u, nullptr);
  require_fits_in_memory(count, sizeof(ImputedRun));
  std::vector<ImputedRun> out;
  out.reserve(count);
  walk_runs(u, &out);
  return out;
}

ImputedRunBatch expand_5min_trajectory_with_imputation_batch_indexed_impl(std::span<const std::int64_t> starts,
                                                                          std::span<const std::int64_t> ends,
                                                                          std::span<const std::uint32_t> codes,
                                                                          std::span<const std::size_t> indices,
                                                                          std::span<const std::size_t> group_ends) {
  const std::size_t groups = group_ends.size();
  // Counted first: the records and the output columns are held together.
  const auto counts = parallel_map<std::uint64_t>(
      groups, [&](std::size_t g) { return count_imputed_runs(starts, ends, codes, group_rows(indices, group_ends, g)); });
  checked_total(counts, sizeof(ImputedRun) + 2 * sizeof(std::uint64_t) + 2 * sizeof(std::uint32_t));
  auto per_user = parallel_map<std::vector<ImputedRun>>(groups, [&](std::size_t g) {
    std::vector<ImputedRun> out;
    out.reserve(counts[g]);
    walk_runs(observe_user(starts, ends, codes, group_rows(indices, group_ends, g)), &out);
    if (out.size() != counts[g]) internal_failure("imputed run count differs from its first count");
    return out;
  });
  std::vector<std::size_t> offsets(groups + 1, 0);
  for (std::size_t g = 0; g < groups; ++g)
    if (!checked_add(offsets[g], per_user[g].size(), offsets[g + 1])) throw std::bad_alloc();
  ImputedRunBatch out;
  const std::size_t m = offsets[groups];
  out.user_range_idx.resize(m);
  out.run_start_ms.resize(m);
  out.location_code.resize(m);
  out.run_length.resize(m);
  parallel_each(groups, [&](std::size_t g) {
    std::size_t o = offsets[g];
    for (const ImputedRun& r : per_user[g]) {
      out.user_range_idx[o] = g;
      out.run_start_ms[o] = r.run_start_ms;
      out.location_code[o] = r.location_code;
      out.run_length[o] = r.run_length;
      ++o;
    }
  });
  return out;
}

}  // namespace trakelo
