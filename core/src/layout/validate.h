// Group-layout validators, run before the lock is released.
//
// Layouts: `ends` holds exclusive end offsets, group g covering positions
// ends[g-1]..ends[g] (ends[-1] = 0). Indexed groups list row numbers in an
// index column at those positions; presorted groups are the rows themselves;
// range layouts are explicit (start, end) pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "utils/helpers.h"
#include "utils/result.h"

namespace trakelo {

// Walks `ends` (non-decreasing, each at most indices.size()), then every index
// value (each below n). The first failure is reported.
Status validate_indexed_ends(std::size_t n, std::span<const std::size_t> indices, std::span<const std::size_t> ends);
// Each entry non-decreasing and at most n.
Status validate_ends(std::size_t n, std::span<const std::size_t> ends);
Status validate_coord_ends(std::size_t n_lat, std::size_t n_lon, std::span<const std::size_t> ends);
// Lenient: checks only monotonicity; the caller checks the upper bound.
Result<std::vector<Range>> ranges_from_ends(std::span<const std::size_t> ends);
Status validate_coord_ranges(std::size_t n_lat, std::size_t n_lon, std::span<const Range> ranges);
// Strict: each entry between its predecessor and n, the last equal to n.
Result<std::vector<Range>> strict_ranges_from_ends(std::span<const std::uint64_t> ends, std::size_t n);
// Ranges with start <= end <= n that do not overlap (for kernels writing one
// output per row from parallel tasks).
Status validate_disjoint_ranges(std::size_t n, std::span<const Range> ranges);

// Pairs must satisfy start <= end <= n. Overlap is allowed (per-pair results).
Status validate_ranges(std::size_t n, std::span<const Range> ranges);

}  // namespace trakelo
