/*
 * Builds per-user row orderings. Rows are bucketed by code with a chunked counting sort, then each
 * bucket is sorted by timestamp. When plan_time_keys finds keys that fit, the sort runs on packed
 * 64-bit words with the time key above the row number; otherwise it compares timestamps
 * indirectly. The sorted row numbers and the per-group exclusive ends form an IndexLayout. Partial
 * results from pool tasks are combined in chunk order, so the output does not depend on
 * scheduling. The file also finds runs of bitwise-equal values and checks timestamp columns for
 * non-decreasing order, over a whole column or within ends-delimited runs.
 */
#include "layout/time_ordering.h"

#include <oneapi/tbb/parallel_sort.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "layout/messages.h"
#include "utils/parallel.h"

namespace trakelo {

namespace {
// Rows per scan task; scan_time_range folds an input of at most one chunk on the calling thread.
constexpr std::size_t kScanChunk = 16384;
// Below this many elements sorts use std::sort on one thread; at or above it they use
// oneapi::tbb::parallel_sort.
constexpr std::size_t kParallelSortMin = 65536;
}  // namespace

TimeRange scan_time_range(std::span<const std::int64_t> values) {
  const std::size_t n = values.size();
  const std::size_t chunks = ceil_div(n, kScanChunk);
  auto fold = [&](std::size_t b, std::size_t e) {
    TimeRange r;
    for (std::size_t i = b; i < e; ++i) {
      const std::int64_t v = values[i];
      // A null sets has_null and is kept out of min, so min is the smallest real time; max needs
      // no guard because the null marker is the smallest int64 and never raises it.
      if (v == kNullTimestamp)
        r.has_null = true;
      else if (v < r.min)
        r.min = v;
      if (v > r.max) r.max = v;
    }
    return r;
  };
  if (chunks <= 1) return fold(0, n);
  std::vector<TimeRange> parts(chunks);
  // Each chunk writes only its own slot, and the loop below merges the slots in chunk order.
  parallel_chunks(n, kScanChunk, [&](std::size_t c, std::size_t b, std::size_t e) { parts[c] = fold(b, e); });
  TimeRange r;
  for (const auto& p : parts) r = r.merge(p);
  return r;
}

// Nulls are skipped, since they map to key 0 whatever the divisor.
bool all_divisible_by(std::span<const std::int64_t> values, std::int64_t divisor) {
  return parallel_all_chunks(values.size(), kScanChunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      if (values[i] != kNullTimestamp && values[i] % divisor != 0) return false;
    return true;
  });
}

std::optional<TimeKeyPlan> plan_time_keys(std::span<const std::int64_t> values, std::size_t rows) {
  // row_bits is the bit width of the largest row number rows - 1; e.g. rows = 1000 gives 999,
  // which needs 10 bits, so keys must stay below 2^54.
  const std::uint32_t row_bits =
      rows <= 1 ? 0u : static_cast<std::uint32_t>(64 - std::countl_zero(static_cast<std::uint64_t>(rows - 1)));
  // Keys must stay strictly below `limit`; with row_bits == 64 no key fits
  // beside the rows except 0, which the (limit - 1) cap below expresses.
  const std::uint64_t limit = rows >= 2 ? (row_bits >= 64 ? 1 : (std::uint64_t{1} << (64 - row_bits)))
                                        : std::numeric_limits<std::uint64_t>::max();
  const TimeRange range = scan_time_range(values);
  // No non-null value leaves min at INT64_MAX and max at INT64_MIN; every key is then 0, so the
  // words are bare row numbers and the sort keeps row order.
  if (range.max < range.min) return TimeKeyPlan{0, 0, row_bits, 1};
  const std::uint64_t span = static_cast<std::uint64_t>(range.max) - static_cast<std::uint64_t>(range.min);
  const std::uint64_t null_offset = range.has_null ? 1 : 0;
  // Divisors are tried largest first, and one is used only when it divides every non-null time.
  // The division is then exact, so distinct times keep distinct, ordered keys. E.g. nanosecond
  // times that are all whole seconds and span one day give keys 0..86400 instead of 0..8.64e13.
  for (std::uint64_t d : {1000000000ULL, 1000000ULL, 1000ULL}) {
    if (null_offset + span / d < limit && all_divisible_by(values, static_cast<std::int64_t>(d)))
      return TimeKeyPlan{range.min, null_offset, row_bits, d};
  }
  // span + null_offset may wrap when the span is the whole 64-bit range.
  if (span < limit && null_offset + span < limit) return TimeKeyPlan{range.min, null_offset, row_bits, 1};
  // No divisor makes the keys fit, so the callers fall back to the indirect comparison sort.
  return std::nullopt;
}

namespace {

inline std::uint64_t time_key(std::int64_t t, const TimeKeyPlan& p) {
  // Nulls take key 0, and when they are present null_offset 1 shifts every real time to key 1 or
  // more, so nulls sort first; the unsigned subtraction keeps t - min exact even where it exceeds
  // the int64 range.
  if (t == kNullTimestamp) return 0;
  return p.null_offset + (static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(p.min)) / p.divisor;
}

inline std::uint64_t packed_key(std::int64_t t, std::uint64_t row, const TimeKeyPlan& p) {
  const std::uint64_t k = time_key(t, p);
  // With row_bits 64 the plan allows only key 0, so the word is the row alone; otherwise the row
  // in the low bits breaks ties between equal times by row number.
  return p.row_bits >= 64 ? row : ((k << p.row_bits) | row);
}

void sort_group_packed(std::uint64_t* first, std::size_t m) {
  if (m < 2) return;
  // A group already in time order costs one pass.
  if (std::is_sorted(first, first + m)) return;
  // Insertion sort for small groups, std::sort for mid sizes, the parallel sort for the largest.
  if (m <= 24) {
    for (std::size_t i = 1; i < m; ++i) {
      std::uint64_t v = first[i];
      std::size_t j = i;
      for (; j > 0 && first[j - 1] > v; --j) first[j] = first[j - 1];
      first[j] = v;
    }
  } else if (m < kParallelSortMin) {
    std::sort(first, first + m);
  } else {
    oneapi::tbb::parallel_sort(first, first + m);
  }
}

void sort_group_indirect(std::uint64_t* first, std::size_t m, std::span<const std::int64_t> ts) {
  if (m < 2) return;
  // Ties on timestamp are broken by row number, matching the packed path's order; the null marker
  // compares below every real time.
  auto less = [&](std::uint64_t a, std::uint64_t b) { return ts[a] < ts[b] || (ts[a] == ts[b] && a < b); };
  if (m < kParallelSortMin)
    std::sort(first, first + m, less);
  else
    oneapi::tbb::parallel_sort(first, first + m, less);
}

// Orders every group's slice; the largest groups are taken up first.
template <class SortOne>
void sort_all_groups(std::vector<std::uint64_t>& buffer, const std::vector<Range>& ranges, SortOne&& sort_one) {
  std::vector<std::size_t> order(ranges.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Size ordering is skipped for more than 8192 groups, which then stay in code order.
  if (order.size() >= 2 && order.size() <= 8192)
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return ranges[a].second - ranges[a].first > ranges[b].second - ranges[b].first;
    });
  parallel_each(order.size(), [&](std::size_t k) {
    const Range r = ranges[order[k]];
    sort_one(buffer.data() + r.first, r.second - r.first);
  });
}

void order_groups(std::vector<std::uint64_t>& buffer, const std::vector<Range>& ranges,
                  std::span<const std::int64_t> timestamps, const std::optional<TimeKeyPlan>& plan) {
  if (plan) {
    sort_all_groups(buffer, ranges, [](std::uint64_t* f, std::size_t m) { sort_group_packed(f, m); });
    // After sorting, the time key is masked off and only the row number remains; e.g. row_bits 10
    // keeps the low 0x3FF bits.
    const std::uint64_t mask = plan->row_bits >= 64 ? ~0ULL : ((std::uint64_t{1} << plan->row_bits) - 1);
    parallel_ranges(buffer.size(), 65536, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) buffer[i] &= mask;
    });
  } else {
    // Without a plan the buffer already holds bare row numbers, which are sorted by looking up
    // their timestamps.
    sort_all_groups(buffer, ranges,
                    [&](std::uint64_t* f, std::size_t m) { sort_group_indirect(f, m, timestamps); });
  }
}

IndexLayout to_layout(std::vector<std::uint64_t>&& sorted, const std::vector<Range>& ranges) {
  IndexLayout out;
  out.sorted_indices = std::move(sorted);
  out.ends.reserve(ranges.size());
  // Groups lie back to back from 0, so each range's end is that group's exclusive end.
  for (const auto& r : ranges) out.ends.push_back(r.second);
  return out;
}

// Largest code, or the first code >= num_groups (reported as an error).
Result<std::uint32_t> largest_code(std::span<const std::uint32_t> codes, std::uint64_t num_groups) {
  const std::size_t n = codes.size();
  const std::size_t chunks = ceil_div(n, kScanChunk);
  std::vector<std::uint32_t> parts(chunks, 0);
  parallel_chunks(n, kScanChunk, [&](std::size_t c, std::size_t b, std::size_t e) {
    std::uint32_t m = 0;
    for (std::size_t i = b; i < e; ++i) m = std::max(m, codes[i]);
    parts[c] = m;
  });
  std::uint32_t m = 0;
  for (auto p : parts) m = std::max(m, p);
  // Comparing only the largest code is enough: if it is below num_groups, every code is.
  if (static_cast<std::uint64_t>(m) >= num_groups) return fail(msg::kUidCodeAboveGroups);
  return m;
}

// Per-code tables follow the rows: when the largest code is far above the
// row count, each code is replaced by its rank among the codes present. The
// ranks keep the codes' order, so the groups and their order are the same.
// Returns the table size (largest code + 1, or the number of distinct codes)
// and points `codes` at the ranks when it renumbers.
std::size_t code_table_size(std::span<const std::uint32_t>& codes, std::uint32_t largest,
                            std::vector<std::uint32_t>& ranks) {
  const std::size_t n = codes.size();
  // The table is indexed directly by code unless the largest code reaches 2n + 65536. E.g. n = 3
  // with codes {7, 4000000000, 7} is renumbered to ranks {0, 1, 0} with a table of 2.
  if (static_cast<std::uint64_t>(largest) < 2 * static_cast<std::uint64_t>(n) + 65536) return std::size_t{largest} + 1;
  std::vector<std::uint32_t> distinct(codes.begin(), codes.end());
  if (n < kParallelSortMin)
    std::sort(distinct.begin(), distinct.end());
  else
    oneapi::tbb::parallel_sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  ranks.resize(n);
  parallel_ranges(n, kScanChunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      ranks[i] = static_cast<std::uint32_t>(std::lower_bound(distinct.begin(), distinct.end(), codes[i]) -
                                            distinct.begin());
  });
  // codes now views `ranks`, so the caller's ranks vector must outlive every later use of codes.
  codes = ranks;
  return distinct.size();
}

}  // namespace

Result<IndexLayout> time_ordered_indices_for_u32_codes(std::span<const std::uint32_t> codes,
                                                       std::span<const std::int64_t> timestamps,
                                                       std::uint64_t num_groups) {
  const std::size_t n = codes.size();
  // Empty codes return an empty layout before the length and num_groups checks run.
  if (n == 0) return IndexLayout{};
  if (timestamps.size() != n)
    return fail(msg::uid_timestamp_lengths(n, timestamps.size()));
  if (num_groups == 0) return fail(msg::kZeroGroups);
  // One plan is chosen from the whole timestamp column and shared by all groups.
  const auto plan = plan_time_keys(timestamps, n);
  auto maxc = largest_code(codes, num_groups);
  if (!maxc) return Error{maxc.error()};
  // Tables are sized by the codes present, not by num_groups: identical
  // results, and a huge num_groups costs nothing.
  std::vector<std::uint32_t> ranks;
  const std::size_t G = code_table_size(codes, maxc.value(), ranks);
  const std::size_t T = pool_threads();
  // P, the number of counting chunks, is bounded by rows per code (n / G), by pool threads, and by
  // a 2^26-byte budget for the C * G histogram counters of 8 bytes each; each chunk still gets at
  // least kScanChunk rows.
  std::size_t P = std::min({std::max<std::size_t>(n / G, 1), std::max<std::size_t>(T, 1),
                            std::max<std::size_t>((std::size_t{1} << 26) / (8 * G), 1)});
  const std::size_t chunk_rows = std::max(ceil_div(n, P), kScanChunk);
  const std::size_t C = ceil_div(n, chunk_rows);

  // One histogram of G counters per chunk, stored chunk after chunk.
  std::vector<std::size_t> offsets(C * G, 0);
  parallel_chunks(n, chunk_rows, [&](std::size_t c, std::size_t b, std::size_t e) {
    std::size_t* h = offsets.data() + c * G;
    for (std::size_t i = b; i < e; ++i) ++h[codes[i]];
  });
  // Per-code running totals become each chunk's first write position.
  std::vector<std::size_t> totals(G, 0);
  // E.g. code 4 seen 3 times in chunk 0 and twice in chunk 1 gives offsets 0 and 3 and a total of
  // 5.
  for (std::size_t c = 0; c < C; ++c) {
    std::size_t* h = offsets.data() + c * G;
    for (std::size_t g = 0; g < G; ++g) {
      const std::size_t cnt = h[g];
      h[g] = totals[g];
      totals[g] += cnt;
    }
  }
  std::vector<Range> ranges;
  std::vector<std::size_t> group_start(G, 0);
  std::size_t s = 0;
  // Codes with no rows get no range, so only occurring codes become groups, in ascending code
  // order. E.g. codes {2, 0, 2} in one chunk give group_start {0, 1, 1} and ranges (0, 1) and (1,
  // 3).
  for (std::size_t g = 0; g < G; ++g) {
    group_start[g] = s;
    if (totals[g] != 0) {
      ranges.emplace_back(s, s + totals[g]);
      s += totals[g];
    }
  }
  totals = {};
  std::vector<std::uint64_t> buffer(n);
  // Uses the same chunk_rows as the count, so chunk c reads the offsets it counted. Each chunk
  // writes its rows in ascending order, so every group's slice is in row order before sorting.
  parallel_chunks(n, chunk_rows, [&](std::size_t c, std::size_t b, std::size_t e) {
    std::size_t* pos = offsets.data() + c * G;
    // Adding the group's start turns the chunk's per-code offset into an absolute buffer position.
    for (std::size_t g = 0; g < G; ++g) pos[g] += group_start[g];
    if (plan) {
      for (std::size_t i = b; i < e; ++i) buffer[pos[codes[i]]++] = packed_key(timestamps[i], i, *plan);
    } else {
      for (std::size_t i = b; i < e; ++i) buffer[pos[codes[i]]++] = i;
    }
  });
  offsets = {};
  order_groups(buffer, ranges, timestamps, plan);
  return to_layout(std::move(buffer), ranges);
}

IndexLayout time_ordered_indices_single_user(std::span<const std::int64_t> timestamps) {
  const std::size_t n = timestamps.size();
  if (n == 0) return {};
  // One group holds every row; with a plan, a column already in time order passes the sortedness
  // check without being sorted.
  std::vector<Range> ranges{{0, n}};
  const auto plan = plan_time_keys(timestamps, n);
  std::vector<std::uint64_t> buffer(n);
  parallel_ranges(n, kScanChunk, [&](std::size_t b, std::size_t e) {
    if (plan)
      for (std::size_t i = b; i < e; ++i) buffer[i] = packed_key(timestamps[i], i, *plan);
    else
      for (std::size_t i = b; i < e; ++i) buffer[i] = i;
  });
  order_groups(buffer, ranges, timestamps, plan);
  return to_layout(std::move(buffer), ranges);
}

Result<IndexLayout> indexed_user_indices(std::span<const std::uint32_t> codes, std::uint64_t num_groups) {
  const std::size_t n = codes.size();
  if (n == 0) return IndexLayout{};
  if (num_groups == 0) return fail(msg::kZeroGroups);
  std::uint32_t maxc = 0;
  for (std::uint32_t c : codes) {
    if (c >= num_groups) return fail(msg::kUidCodeAboveGroups);
    maxc = std::max(maxc, c);
  }
  std::vector<std::uint32_t> ranks;
  std::vector<std::uint64_t> counts(code_table_size(codes, maxc, ranks), 0);
  for (std::uint32_t c : codes) ++counts[c];
  IndexLayout out;
  std::uint64_t s = 0;
  // Each nonzero count is replaced by its group's start, and the running total becomes that
  // group's end; zero counts add no group.
  for (auto& cnt : counts) {
    if (cnt == 0) continue;
    const std::uint64_t c = cnt;
    cnt = s;
    s += c;
    out.ends.push_back(s);
  }
  out.sorted_indices.assign(n, 0);
  // Rows are placed in ascending order, so each group keeps row order.
  for (std::size_t i = 0; i < n; ++i) out.sorted_indices[counts[codes[i]]++] = i;
  return out;
}

IndexLayout single_user_indices(std::uint64_t length) {
  IndexLayout out;
  if (length == 0) return out;
  // length is 64-bit; a value the vector cannot hold throws bad_alloc before any resize.
  if (length > out.sorted_indices.max_size()) throw std::bad_alloc();
  out.sorted_indices.resize(static_cast<std::size_t>(length));
  for (std::size_t i = 0; i < out.sorted_indices.size(); ++i) out.sorted_indices[i] = i;
  out.ends.push_back(length);
  return out;
}

template <class T>
Runs run_boundaries(std::span<const T> values) {
  Runs r;
  const std::size_t n = values.size();
  if (n == 0) return r;
  constexpr std::size_t kChunk = 65536;
  // There are n - 1 adjacent pairs; a single value has no pairs and yields the one run [0, 1).
  const std::size_t chunks = ceil_div(n - 1, kChunk);
  std::vector<std::vector<std::uint64_t>> parts(chunks);
  parallel_chunks(n - 1, kChunk, [&](std::size_t c, std::size_t b, std::size_t e) {
    auto& out = parts[c];
    for (std::size_t k = b; k < e; ++k)
      if (std::memcmp(&values[k], &values[k + 1], sizeof(T)) != 0) out.push_back(k + 1);
  });
  std::size_t total = 0;
  for (auto& p : parts) total += p.size();
  r.starts.reserve(total + 1);
  r.ends.reserve(total + 1);
  r.starts.push_back(0);
  // Parts are appended in chunk order, keeping boundaries ascending. E.g. {5, 5, 7} gives starts
  // {0, 2} and ends {2, 3}.
  for (auto& p : parts) {
    r.starts.insert(r.starts.end(), p.begin(), p.end());
    r.ends.insert(r.ends.end(), p.begin(), p.end());
  }
  r.ends.push_back(n);
  return r;
}

// Explicit instantiations for the signed and unsigned 8- to 64-bit integer types.
template Runs run_boundaries<std::int8_t>(std::span<const std::int8_t>);
template Runs run_boundaries<std::int16_t>(std::span<const std::int16_t>);
template Runs run_boundaries<std::int32_t>(std::span<const std::int32_t>);
template Runs run_boundaries<std::int64_t>(std::span<const std::int64_t>);
template Runs run_boundaries<std::uint8_t>(std::span<const std::uint8_t>);
template Runs run_boundaries<std::uint16_t>(std::span<const std::uint16_t>);
template Runs run_boundaries<std::uint32_t>(std::span<const std::uint32_t>);
template Runs run_boundaries<std::uint64_t>(std::span<const std::uint64_t>);

bool validate_non_decreasing_timestamps(std::span<const std::int64_t> values) {
  const std::size_t n = values.size();
  if (n <= 1) return true;
  if (n <= 32767) {
    // A null after a real time fails the check, since the null marker is the smallest value.
    for (std::size_t i = 1; i < n; ++i)
      if (values[i] < values[i - 1]) return false;
    return true;
  }
  // Chunks hold at least 8192 values, about 16 per pool thread. Each chunk compares its first
  // value with the one before it, except at 0, so pairs across chunk borders are checked too.
  const std::size_t chunk = std::max<std::size_t>(8192, n / (16 * pool_threads()));
  return parallel_all_chunks(n, chunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = std::max<std::size_t>(b, 1); i < e; ++i)
      if (values[i] < values[i - 1]) return false;
    return true;
  });
}

bool validate_non_decreasing_within_ends(std::span<const std::int64_t> values, std::span<const std::uint64_t> ends) {
  const std::size_t n = values.size();
  std::uint64_t prev = 0;
  for (std::uint64_t e : ends) {
    // All of ends is checked first, so every run read below lies inside the column.
    if (e < prev || e > n) return false;
    prev = e;
  }
  std::atomic<bool> failed{false};
  // Runs are checked 64 per task, and the shared flag lets other tasks stop early once any run
  // falls.
  parallel_ranges(ends.size(), 64, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e && !failed.load(std::memory_order_relaxed); ++i) {
      const std::size_t start = i == 0 ? 0 : static_cast<std::size_t>(ends[i - 1]);
      const std::size_t end = static_cast<std::size_t>(ends[i]);
      for (std::size_t j = start + 1; j < end; ++j)
        if (values[j] < values[j - 1]) {
          failed.store(true, std::memory_order_relaxed);
          break;
        }
    }
  });
  return !failed.load();
}

}  // namespace trakelo
