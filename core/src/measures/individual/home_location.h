// Home location: per user, the exact location most often visited at night.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "utils/result.h"

namespace trakelo {

// Night hours, in the unit of the hour column. A window with start <= end is
// [start, end); a window with start > end wraps past midnight and is
// hour >= start or hour < end. A NaN hour is never night.
struct NightWindow {
  double start;
  double end;
  bool contains(double hour) const {
    if (start <= end) return hour >= start && hour < end;
    return hour >= start || hour < end;
  }
};

struct HomeLocations {
  std::vector<double> latitudes;   // one per group; NaN without a candidate row
  std::vector<double> longitudes;
};

// Candidate rows: valid in the mask (empty: every row valid) with finite
// latitude, longitude and hour. Night candidates only when there are any,
// else every candidate; the most tallied location wins, ties to the smaller
// latitude, then longitude (IEEE total order).
Result<HomeLocations> home_location_indexed_impl(std::span<const double> latitudes, std::span<const double> longitudes,
                                                 std::span<const double> hours, std::span<const std::size_t> indices,
                                                 std::span<const std::size_t> ends,
                                                 std::span<const std::uint8_t> valid_rows, NightWindow night);
// The same rule over every row of each range, none skipped.
Result<HomeLocations> home_location_from_ends_impl(std::span<const double> latitudes,
                                                   std::span<const double> longitudes, std::span<const double> hours,
                                                   std::span<const std::size_t> ends, NightWindow night);

}  // namespace trakelo
