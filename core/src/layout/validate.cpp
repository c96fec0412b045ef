/*
 * Checks that group ends, index columns and (start, end) row ranges fit the arrays they describe,
 * and turns ends into ranges. Each check stops at the first problem and returns a Status failure
 * with its message. Ends must never decrease; the strict form also requires every end to be within
 * n and the last to equal n, so the ranges tile all rows.
 */
#include "layout/validate.h"

#include <algorithm>

namespace trakelo {

Status validate_indexed_ends(std::size_t n, std::span<const std::size_t> indices, std::span<const std::size_t> ends) {
  std::size_t prev = 0;
  for (std::size_t e : ends) {
    if (e < prev) return fail(msg::kEndsNotMonotonic);
    // Ends index into the indices column, so they are bounded by its size, not by n.
    if (e > indices.size()) return fail(msg::kEndOutsideIndex);
    prev = e;
  }
  // Four values per step: the common case is a clean column.
  std::size_t i = 0;
  const std::size_t m = indices.size();
  for (; i + 4 <= m; i += 4) {
    // Bitwise | evaluates all four comparisons without short-circuit branches; the tail loop
    // handles the last m % 4 values.
    if ((indices[i] >= n) | (indices[i + 1] >= n) | (indices[i + 2] >= n) | (indices[i + 3] >= n)) [[unlikely]]
      return fail(msg::kIndexOutsideCoords);
  }
  for (; i < m; ++i)
    if (indices[i] >= n) return fail(msg::kIndexOutsideCoords);
  return Status::success();
}

Status validate_ends(std::size_t n, std::span<const std::size_t> ends) {
  std::size_t prev = 0;
  for (std::size_t e : ends) {
    if (e < prev) return fail(msg::kEndsNotMonotonic);
    if (e > n) return fail(msg::kEndOutsideArray);
    prev = e;
  }
  return Status::success();
}

Status validate_coord_ends(std::size_t n_lat, std::size_t n_lon, std::span<const std::size_t> ends) {
  if (n_lat != n_lon) return fail(msg::kLatLonLength);
  return validate_ends(n_lat, ends);
}

namespace {
template <class T>
Result<std::vector<Range>> lenient_ranges(std::span<const T> ends) {
  std::vector<Range> out;
  out.reserve(ends.size());
  std::size_t prev = 0;
  for (T e64 : ends) {
    std::size_t e = static_cast<std::size_t>(e64);
    if (e < prev) return fail(msg::kEndsNotMonotonic);
    out.emplace_back(prev, e);
    prev = e;
  }
  return out;
}
}  // namespace

Result<std::vector<Range>> ranges_from_ends(std::span<const std::size_t> ends) { return lenient_ranges(ends); }
Status validate_coord_ranges(std::size_t n_lat, std::size_t n_lon, std::span<const Range> ranges) {
  if (n_lat != n_lon) return fail(msg::kLatLonLength);
  for (auto [s, e] : ranges) {
    if (e < s) return fail(msg::kStartAfterEnd);
    if (e > n_lat) return fail(msg::kEndOutsideCoords);
  }
  return Status::success();
}

Result<std::vector<Range>> strict_ranges_from_ends(std::span<const std::uint64_t> ends, std::size_t n) {
  std::vector<Range> out;
  out.reserve(ends.size());
  std::size_t prev = 0;
  for (std::uint64_t e64 : ends) {
    // E.g. ends {2, 5} with n = 5 give ranges (0, 2) and (2, 5).
    if (e64 < prev || e64 > n) return fail(msg::kGroupEndsStrict);
    out.emplace_back(prev, static_cast<std::size_t>(e64));
    prev = static_cast<std::size_t>(e64);
  }
  // Empty ends pass only when n is 0.
  if (prev != n) return fail(msg::kFinalGroupEnd);
  return out;
}

Status validate_disjoint_ranges(std::size_t n, std::span<const Range> ranges) {
  // Bounds are checked first, so the overlap pass sees only well-formed ranges.
  if (Status s = validate_ranges(n, ranges); !s) return s;
  std::vector<Range> sorted(ranges.begin(), ranges.end());
  // After sorting by start, one pass compares each range with the end of the last non-empty one,
  // and empty ranges are skipped. E.g. (0, 5) and (5, 8) pass, while (0, 10) and (2, 3) fail.
  std::sort(sorted.begin(), sorted.end());
  std::size_t covered = 0;
  for (auto [s, e] : sorted) {
    if (s == e) continue;
    if (s < covered) return fail(msg::kRangesOverlap);
    covered = e;
  }
  return Status::success();
}

Status validate_ranges(std::size_t n, std::span<const Range> ranges) {
  for (auto [s, e] : ranges) {
    if (e < s) return fail(msg::kStartAfterEnd);
    if (e > n) return fail(msg::kEndOutsideCoords);
  }
  return Status::success();
}

}  // namespace trakelo
