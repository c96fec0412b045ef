// Per-group distance reductions in kilometres: total path length, longest
// jump between consecutive points, and the largest distance from a reference
// point given per group. One value per group, in group order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "utils/helpers.h"
#include "utils/result.h"

namespace trakelo {

// Indexed layout: the usable rows of a group (valid in `valid_rows`, which
// may be empty for "all valid", with finite coordinates) in index order.
// Total: 0.0 below two usable rows. Maximum: NaN below two usable rows; a NaN
// jump is ignored.
Result<std::vector<double>> total_distance_indexed_impl(std::span<const double> latitudes,
                                                        std::span<const double> longitudes,
                                                        std::span<const std::size_t> indices,
                                                        std::span<const std::size_t> ends,
                                                        std::span<const std::uint8_t> valid_rows);
Result<std::vector<double>> maximum_distance_indexed_impl(std::span<const double> latitudes,
                                                          std::span<const double> longitudes,
                                                          std::span<const std::size_t> indices,
                                                          std::span<const std::size_t> ends,
                                                          std::span<const std::uint8_t> valid_rows);

// Presorted layout: every row of a group, through the vector haversine.
Result<std::vector<double>> total_distance_presorted_impl(std::span<const double> latitudes,
                                                          std::span<const double> longitudes,
                                                          std::span<const std::size_t> ends);
Result<std::vector<double>> maximum_distance_impl(std::span<const double> latitudes,
                                                  std::span<const double> longitudes,
                                                  std::span<const std::size_t> ends);
// One value per pair; pairs must lie within the columns.
std::vector<double> maximum_distance_ranges_impl(std::span<const double> latitudes,
                                                 std::span<const double> longitudes, std::span<const Range> ranges);

// Largest haversine_km from the group's point to its rows that `valid_rows`
// marks valid, starting from 0.0 and ignoring NaN distances.
Result<std::vector<double>> max_distance_from_point_indexed_impl(
    std::span<const double> home_latitudes, std::span<const double> home_longitudes,
    std::span<const double> latitudes, std::span<const double> longitudes, std::span<const std::size_t> indices,
    std::span<const std::size_t> ends, std::span<const std::uint8_t> valid_rows);
Result<std::vector<double>> max_distance_from_point_from_ends_impl(
    std::span<const double> home_latitudes, std::span<const double> home_longitudes,
    std::span<const double> latitudes, std::span<const double> longitudes, std::span<const std::size_t> ends,
    std::span<const std::uint8_t> valid_rows);

}  // namespace trakelo
