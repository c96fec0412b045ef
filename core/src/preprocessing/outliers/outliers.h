// Outlier detection on a user's time-ordered points: a keep flag per point.
//
// hampel: drop a point whose speed from its predecessor lies more than
//   n_sigma * 1.4826 median absolute deviations from the median speed of the
//   window centred on it (points nearer than half a window to an end are
//   never tested).
// greedy: keep a point only when it is consistent with the point before it.
// smart_greedy: keep the longest chain of pairwise consistent points.
// zheng: cut between inconsistent neighbours; drop pieces of at most
//   min_seg_size points.
// Two points are consistent when the later one is strictly later and reached
// at no more than max_speed_kmh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "layout/per_row.h"

namespace trakelo {

enum class OutlierMethod : std::uint8_t { Hampel, Greedy, SmartGreedy, Zheng };

struct OutlierSettings {
  std::uint64_t window_size = 5;
  double n_sigma = 3.0;
  double max_speed_kmh = 100.0;
  std::uint64_t min_seg_size = 1;
  OutlierMethod method = OutlierMethod::Hampel;
};

bool is_consistent_pair(std::span<const double> lat, std::span<const double> lon, std::span<const double> t,
                        std::size_t i, std::size_t j, double max_speed_kmh);

// One flag per point (1 = keep).
std::vector<std::uint8_t> outlier_user_slice(const PointsView& pts, const OutlierSettings& s);

std::vector<std::uint8_t> outlier_trajectory_indexed_impl(const IndexedInput& in, const OutlierSettings& s);
// Pairs validated and disjoint; one byte per row of `lat`.
std::vector<std::uint8_t> outlier_trajectory_impl(std::size_t n, std::span<const double> lat,
                                                  std::span<const double> lon, std::span<const double> t,
                                                  std::span<const Range> ranges, const OutlierSettings& s);

}  // namespace trakelo
