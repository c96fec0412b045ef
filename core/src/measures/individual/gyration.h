// Radius of gyration (root-mean-square distance of a group's points from
// their mean point) and k-radius of gyration (the same over the k most
// visited locations, weighted by visits). Kilometres, one value per group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "utils/result.h"

namespace trakelo {

struct GyrationResult {
  std::vector<double> radii;
  std::vector<std::uint8_t> has_points;  // 1 when the group had a point
};

// Every row of start..end (NaN coordinates give NaN); 0.0 when empty.
double rog_for_presorted_slices(std::span<const double> latitudes, std::span<const double> longitudes,
                                std::size_t start, std::size_t end);
// Callers validate `ends` against the columns first.
GyrationResult radius_of_gyration_presorted_impl(std::span<const double> latitudes,
                                                 std::span<const double> longitudes,
                                                 std::span<const std::size_t> ends);
// Usable rows only: valid in `valid_rows` (empty: all valid) with finite
// coordinates; a row listed twice counts twice. Callers validate the layout.
GyrationResult radius_of_gyration_indexed_impl(std::span<const double> latitudes,
                                               std::span<const double> longitudes,
                                               std::span<const std::size_t> indices,
                                               std::span<const std::size_t> ends,
                                               std::span<const std::uint8_t> valid_rows);

struct WeightedLocation {
  double latitude;
  double longitude;
  std::uint64_t count;
};

// Weighted radius of the first min(size, k) locations, in the given order.
double k_radius_for_weighted_locations(std::span<const WeightedLocation> locations, std::size_t k);

// Locations are exact (latitude, longitude) bit pairs ranked by visits
// descending, then first time ascending (IEEE total order), then first row.
// Indexed visits are usable rows (valid, finite coordinates and time).
Result<std::vector<double>> k_radius_of_gyration_indexed_impl(std::span<const double> latitudes,
                                                              std::span<const double> longitudes,
                                                              std::span<const double> times,
                                                              std::span<const std::size_t> indices,
                                                              std::span<const std::size_t> ends,
                                                              std::span<const std::uint8_t> valid_rows,
                                                              std::size_t k);
// Presorted visits are every row of the group.
Result<std::vector<double>> k_radius_of_gyration_from_ends_impl(std::span<const double> latitudes,
                                                                std::span<const double> longitudes,
                                                                std::span<const double> times,
                                                                std::span<const std::size_t> ends, std::size_t k);

// One list of locations with given visit counts; equal counts keep their
// input order.
Result<double> k_radius_of_gyration_km(std::span<const std::pair<double, double>> coords,
                                       std::span<const std::uint64_t> visit_counts, std::size_t k);

}  // namespace trakelo
