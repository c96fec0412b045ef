/*
 * Derives trips, venue stays and travel-time estimates from call-detail rows grouped into row
 * ranges; the three functions are independent, and only the last runs on the pool.
 */
#include "preprocessing/cdr.h"

#include "utils/haversine.h"
#include "utils/parallel.h"

namespace trakelo {

CdrTrips cdr_trip_indices_impl(std::span<const std::uint8_t> has_departure, std::span<const Range> groups) {
  CdrTrips out;
  // i + 1 < e keeps each group's last row out, since it has no following row.
  for (auto [s, e] : groups)
    for (std::size_t i = s; i + 1 < e; ++i)
      if (has_departure[i]) {
        out.starts.push_back(i);
        out.ends.push_back(i + 1);
      }
  return out;
}

CdrStays cdr_visitation_stays_impl(std::span<const std::int64_t> venue_codes, std::span<const double> t,
                                   std::span<const Range> groups) {
  CdrStays out;
  for (auto [s, e] : groups) {
    if (s >= e) continue;
    std::size_t start = s;
    // idx runs up to e inclusive, so the final run of each group is closed.
    for (std::size_t idx = s + 1; idx <= e; ++idx) {
      if (idx < e && venue_codes[idx] == venue_codes[idx - 1]) continue;
      out.start_rows.push_back(start);
      out.end_rows.push_back(idx);
      const bool next = idx < e;
      // A stay ends halfway between its last record and the next one; e.g. times 10, 20, 40 with
      // codes A, A, B give [0, 2) ending at 30 and [2, 3) with no end time.
      out.end_times.push_back(next ? t[idx - 1] + (t[idx] - t[idx - 1]) * 0.5 : 0.0);
      out.has_end_time.push_back(next ? 1 : 0);
      start = idx;
    }
  }
  return out;
}

std::vector<double> cdr_approx_travel_minutes_impl(std::span<const double> olat, std::span<const double> olon,
                                                   std::span<const double> dlat, std::span<const double> dlon,
                                                   double avg_speed_kmh, double circuity) {
  std::vector<double> out(olat.size());
  parallel_ranges(out.size(), 1024, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      out[i] = circuity * haversine_km(olat[i], olon[i], dlat[i], dlon[i]) / avg_speed_kmh * 60.0;
  });
  return out;
}

}  // namespace trakelo
