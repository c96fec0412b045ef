// Per-user time ordering (the indexed layout), index builders, run finders
// and timestamp-order checks.
//
// Timestamps are raw signed 64-bit counts of any unit; the smallest value
// (kNullTimestamp) marks a missing time and orders before every other value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "utils/helpers.h"
#include "utils/result.h"

namespace trakelo {

inline constexpr std::int64_t kNullTimestamp = std::numeric_limits<std::int64_t>::min();

struct TimeRange {
  std::int64_t min = std::numeric_limits<std::int64_t>::max();  // smallest non-null value
  std::int64_t max = std::numeric_limits<std::int64_t>::min();  // largest value, null marker included
  bool has_null = false;
  static TimeRange empty() { return {}; }
  TimeRange merge(const TimeRange& o) const {
    return {std::min(min, o.min), std::max(max, o.max), has_null || o.has_null};
  }
};

// How a timestamp and a row number share one 64-bit sort word:
// key = 0 for a null, else null_offset + (t - min) / divisor; word = key << row_bits | row.
struct TimeKeyPlan {
  std::int64_t min = 0;
  std::uint64_t null_offset = 0;
  std::uint32_t row_bits = 0;
  std::uint64_t divisor = 1;
};

TimeRange scan_time_range(std::span<const std::int64_t> values);
bool all_divisible_by(std::span<const std::int64_t> values, std::int64_t divisor);
// None when no divisor makes every key fit beside `rows` row numbers.
std::optional<TimeKeyPlan> plan_time_keys(std::span<const std::int64_t> values, std::size_t rows);

struct IndexLayout {
  std::vector<std::uint64_t> sorted_indices;
  std::vector<std::uint64_t> ends;  // one exclusive end per occurring group
};

// Rows grouped by ascending code (one group per code that occurs), each group
// ordered by (timestamp, row) with nulls first. Memory follows the rows, not
// the largest code. Codes and timestamps are read more than once: they must
// not change during the call.
Result<IndexLayout> time_ordered_indices_for_u32_codes(std::span<const std::uint32_t> codes,
                                                       std::span<const std::int64_t> timestamps,
                                                       std::uint64_t num_groups);
IndexLayout time_ordered_indices_single_user(std::span<const std::int64_t> timestamps);

// Stable counting sort of rows by code; timestamps play no part.
Result<IndexLayout> indexed_user_indices(std::span<const std::uint32_t> codes, std::uint64_t num_groups);
IndexLayout single_user_indices(std::uint64_t length);

struct Runs {
  std::vector<std::uint64_t> starts;
  std::vector<std::uint64_t> ends;
};
// Maximal runs of bitwise-equal adjacent values.
template <class T>
Runs run_boundaries(std::span<const T> values);

bool validate_non_decreasing_timestamps(std::span<const std::int64_t> values);
// False when `ends` decreases or passes the column; otherwise true when every
// run rises (borders between runs are not compared).
bool validate_non_decreasing_within_ends(std::span<const std::int64_t> values, std::span<const std::uint64_t> ends);

}  // namespace trakelo
