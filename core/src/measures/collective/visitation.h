// Visitation law of human mobility: home-to-location distances, the binned
// visitation-law curve, and per (user, cell) visitation records.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "utils/result.h"

namespace trakelo {

// Kilometres from each row's home to its visited location.
Result<std::vector<double>> visitation_distances_km(std::span<const double> home_latitudes,
                                                    std::span<const double> home_longitudes,
                                                    std::span<const double> location_latitudes,
                                                    std::span<const double> location_longitudes);

struct VisitationLaw {
  std::vector<double> centres;
  std::vector<double> densities;
};

// Distinct users per (location, distance ring, frequency) as a density per
// unit of ring area, averaged in logarithmic bins of ring distance times
// frequency. Codes serve only for equality.
Result<VisitationLaw> bin_visitation_law_impl(std::span<const std::uint32_t> user_codes,
                                              std::span<const std::uint32_t> location_codes,
                                              std::span<const double> r_km, std::span<const double> f,
                                              std::uint64_t n_bins, double distance_bin_width_km);

struct VisitationCells {
  std::vector<std::uint32_t> users;
  std::vector<std::uint64_t> cells;
  std::vector<std::uint64_t> rows;
  std::vector<double> days;
  std::vector<double> first_lat;
  std::vector<double> first_lng;
};

// One record per (user, cell) over the rows with finite coordinates: row
// count, distinct UTC days, and the coordinates of the first such row;
// sorted by user, then cell.
Result<VisitationCells> aggregate_visitation_cells_impl(std::span<const std::uint32_t> user_codes,
                                                        std::span<const std::uint64_t> cells,
                                                        std::span<const std::int64_t> timestamps_ms,
                                                        std::span<const double> lats, std::span<const double> lngs);

}  // namespace trakelo
