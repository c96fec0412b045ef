// Compression of a trajectory into runs of consecutive points that stay
// within a radius of the run's first point, described by row ranges or by
// one representative (first row, median latitude, median longitude) each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "utils/helpers.h"

namespace trakelo {

// Row ranges (offset-based, end exclusive) tiling offset..offset+m, where m
// is the common length of `lat` and `lon`. A point joins the open run while
// its great-circle distance from the run's first point is at most
// `radius_km` (or NaN).
std::vector<Range> compress_user_slice(std::span<const double> lat, std::span<const double> lon, std::size_t offset,
                                       double radius_km);

struct Representatives {
  std::vector<std::uint64_t> first_rows;
  std::vector<double> latitudes;
  std::vector<double> longitudes;
};

// Per pair (start, end), in the order given; pairs must satisfy
// start <= end <= both column lengths and may overlap.
Representatives compress_trajectory_representatives_impl(std::span<const double> lat, std::span<const double> lon,
                                                         std::span<const Range> ranges, double radius_km);

// Per group of the indexed layout (validated), skipping rows that `valid`
// (when not empty) marks invalid and rows with a non-finite coordinate.
Representatives compress_trajectory_representatives_indexed_impl(std::span<const double> lat,
                                                                 std::span<const double> lon,
                                                                 std::span<const std::size_t> indices,
                                                                 std::span<const std::size_t> ends,
                                                                 std::span<const std::uint8_t> valid,
                                                                 double radius_km);

}  // namespace trakelo
