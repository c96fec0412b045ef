// Trajectory segmentation: segment ids per point of a user's trajectory,
// starting at 0 in every group and growing by one at each boundary.
//
// Methods: "angle_change" (a turn of the heading of at least min_angle_deg
// on a step at least angle_min_speed_kmh fast), "observation_gap" (a time
// step longer than gap_s), "speed" (runs of steps outside
// [speed_min_kmh, speed_max_kmh] lasting at least duration_s become
// segments of their own), "stop" (entering or leaving a stay of the stay
// rule, stays.h) and "value_change" (a change of the caller's bucket value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "layout/per_row.h"
#include "preprocessing/stays.h"
#include "utils/result.h"

namespace trakelo {

enum class SegmentMethod : std::uint8_t { AngleChange = 0, ObservationGap = 1, Speed = 2, Stop = 3, ValueChange = 4 };

struct SegmentSettings {
  double min_angle_deg = 45.0;
  double angle_min_speed_kmh = 0.0;
  double gap_s = 3600.0;
  double speed_min_kmh = 0.0;
  double speed_max_kmh = std::numeric_limits<double>::infinity();
  double duration_s = 300.0;
  double stop_radius_km = 0.2;
  double stop_minutes_for_a_stop = 20.0;
  double stop_no_data_for_minutes = 1e12;
  double stop_min_speed_kmh = std::numeric_limits<double>::infinity();
  SegmentMethod method = SegmentMethod::ValueChange;
};

struct SegmentScratch {
  StayScratch stay;
  std::vector<Stop> stops;
};

// One id per point into `ids` (ids.size() == pts.size()); `buckets` is null
// when no bucket values are given, else holds one value per point.
void segment_user_slice(const PointsView& pts, const std::span<const std::int64_t>* buckets,
                        const SegmentSettings& s, SegmentScratch& scratch, std::span<std::uint32_t> ids);

// Bucket values must cover every row a group takes (indexed) or every pair's
// rows (presorted): checked before the drivers run.
Status validate_indexed_buckets(const IndexedInput& in, std::size_t n_buckets);
Status validate_presorted_buckets(std::span<const Range> ranges, std::size_t n_buckets);

// Indexed: excluded rows take the id of the previous taken row of the group
// (0 when none); rows of no group are 0.
std::vector<std::uint32_t> segment_trajectory_indexed_impl(const IndexedInput& in,
                                                           const std::span<const std::int64_t>* buckets,
                                                           const SegmentSettings& s);
// Presorted: pairs validated and disjoint.
std::vector<std::uint32_t> segment_trajectory_impl(std::size_t n, std::span<const double> lat,
                                                   std::span<const double> lon, std::span<const double> t,
                                                   std::span<const Range> ranges,
                                                   const std::span<const std::int64_t>* buckets,
                                                   const SegmentSettings& s);

}  // namespace trakelo
