// Call-detail records: trips between consecutive records, stays at one venue,
// and travel-time estimates from great-circle distances.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "utils/helpers.h"
#include "utils/result.h"

namespace trakelo {

struct CdrTrips {
  std::vector<std::uint64_t> starts, ends;
};
// (i, i + 1) for every flagged row i that is not its group's last row.
CdrTrips cdr_trip_indices_impl(std::span<const std::uint8_t> has_departure, std::span<const Range> groups);

struct CdrStays {
  std::vector<std::uint64_t> start_rows, end_rows;
  std::vector<double> end_times;
  std::vector<std::uint8_t> has_end_time;
};
// Maximal runs of equal venue codes within each group.
CdrStays cdr_visitation_stays_impl(std::span<const std::int64_t> venue_codes, std::span<const double> timestamps_s,
                                   std::span<const Range> groups);

// circuity * great-circle km / speed * 60 per row, on the pool.
std::vector<double> cdr_approx_travel_minutes_impl(std::span<const double> origin_lats,
                                                   std::span<const double> origin_lons,
                                                   std::span<const double> destination_lats,
                                                   std::span<const double> destination_lons, double avg_speed_kmh,
                                                   double circuity);

}  // namespace trakelo
