// Distinct-location counts and per-user location frequencies.
//
// A location is the exact (latitude, longitude) bit pair. Counted rows of the
// indexed forms (and of every frequency gatherer) are the rows valid in the
// mask, when one is given, whose latitude and longitude are both finite; the
// presorted location count takes every row of a range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "utils/result.h"

namespace trakelo {

// Distinct locations among each group's counted rows; one count per `ends` entry.
Result<std::vector<std::uint64_t>> number_of_locations_indexed_impl(std::span<const double> latitudes,
                                                                    std::span<const double> longitudes,
                                                                    std::span<const std::size_t> indices,
                                                                    std::span<const std::size_t> ends,
                                                                    std::span<const std::uint8_t> valid_rows);
// Distinct locations among all rows of each range (NaN and infinities included).
Result<std::vector<std::uint64_t>> number_of_locations_from_ends_impl(std::span<const double> latitudes,
                                                                      std::span<const double> longitudes,
                                                                      std::span<const std::size_t> ends);

struct LocationCount {
  double latitude;
  double longitude;
  std::uint64_t count;
};
// One group's locations, by count descending, then latitude ascending, then
// longitude ascending (IEEE total order): a total order, so unique.
using RankedLocations = std::vector<LocationCount>;

// Sorts one group's tallied locations into ranking order.
void sort_ranked_locations(RankedLocations& locations);

// One ranked list per group. `valid_rows` (empty: every row valid) is the
// row-validity test; rows with a non-finite coordinate never count.
Result<std::vector<RankedLocations>> location_frequency_locs_for_indexed(std::span<const double> latitudes,
                                                                         std::span<const double> longitudes,
                                                                         std::span<const std::size_t> indices,
                                                                         std::span<const std::size_t> ends,
                                                                         std::span<const std::uint8_t> valid_rows = {});
Result<std::vector<RankedLocations>> location_frequency_locs_for_presorted(std::span<const double> latitudes,
                                                                           std::span<const double> longitudes,
                                                                           std::span<const std::size_t> ends,
                                                                           std::span<const std::uint8_t> valid_rows = {});

struct LocationFrequencyColumns {
  std::vector<double> latitudes;
  std::vector<double> longitudes;
  std::vector<double> values;
  std::vector<std::uint64_t> user_index;
  std::vector<std::uint64_t> starts;  // one per group
  std::vector<std::uint64_t> ends;    // one per group
  std::vector<double> mean_by_rank;   // one per rank position of the longest list
};
// Flattens the lists in group order; values are counts, or shares of the
// group's counted rows with `normalize`. Rank sums accumulate in group order.
LocationFrequencyColumns location_frequency_from_locs(std::vector<RankedLocations>&& lists, bool normalize);

}  // namespace trakelo
