// Speed and loop filter: a keep flag per point of a user's trajectory.
//
// Speed pass: a point is dropped when it is reached from the last kept point
// at the same instant or faster than `max_speed_kmh`. Loop pass (when
// `include_loops`): from each anchor among the kept points, the farthest of
// the next `max_loop` points is dropped when the trajectory comes back within
// `ratio_max` of that distance and the way out was faster than `speed_kmh`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "layout/per_row.h"

namespace trakelo {

struct FilterSettings {
  double max_speed_kmh = 500.0;
  double speed_kmh = 5.0;
  std::uint64_t max_loop = 6;
  double ratio_max = 0.25;
  bool include_loops = false;
};

// Per-task scratch of the loop pass, reused from group to group.
struct FilterScratch {
  std::vector<std::size_t> kept;
  std::vector<double> dist;
  std::vector<double> dt;
  std::vector<std::uint8_t> marked;
};

// Writes one flag per point into `keep` (1 = keep); keep.size() == pts.size().
void filter_user_slice_into(const PointsView& pts, const FilterSettings& s, FilterScratch& scratch,
                            std::span<std::uint8_t> keep);

// Indexed: excluded rows (null, non-finite) are 0, rows of no group 1.
std::vector<std::uint8_t> filter_trajectory_indexed_impl(const IndexedInput& in, const FilterSettings& s);
// Presorted: pairs validated and disjoint; one byte per row of `lat`.
std::vector<std::uint8_t> filter_trajectory_impl(std::size_t n, std::span<const double> lat,
                                                 std::span<const double> lon, std::span<const double> t,
                                                 std::span<const Range> ranges, const FilterSettings& s);

}  // namespace trakelo
