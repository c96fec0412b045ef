// Stay-location detection: the `Stop` type and the stay rule, shared by the
// stay functions and by segmentation method "stop".
//
// A stay is a run of a user's time-ordered points that remain within
// `stop_radius_km` of the run's first point (the anchor) for at least
// `minutes_for_a_stop` minutes, with no step longer than
// `no_data_for_minutes` between consecutive points. It is reported as the
// median latitude and longitude of its points, the anchor's time and the
// time of the point that closed it (the first point outside the radius, or
// the last point with `include_last`), unless trailing fast points (anchor
// speed not below `min_speed_kmh`) trim it back to the last slow point, which
// stays in the run and gives the stay its end. Distances and speeds are
// measured from the anchor; the gap rule looks at consecutive points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "layout/per_row.h"

namespace trakelo {

struct Stop {
  double lat;
  double lon;
  double start;  // seconds
  double end;    // seconds
};

struct StayParams {
  double stop_radius_km = 0.2;
  double minutes_for_a_stop = 20.0;
  double no_data_for_minutes = 1e12;
  double min_speed_kmh = 0.0;
  bool include_last = false;
};

// Working vectors of the stay rule, reusable from user to user.
struct StayScratch {
  std::vector<double> lat, lon, t;  // de-duplicated points
  std::vector<double> speeds;
  std::vector<std::uint8_t> gaps;
  std::vector<double> med;
};

// Drops each point equal in latitude, longitude and time to its input
// predecessor (a point holding a NaN is never dropped); into `out_*`.
void dedup_consecutive(const PointsView& pts, std::vector<double>& out_lat, std::vector<double>& out_lon,
                       std::vector<double>& out_t);

// The stay rule on already de-duplicated points, appending to `out`.
void detect_stops_for_user_core(const PointsView& pts, const StayParams& p, StayScratch& scratch,
                                std::vector<Stop>& out);
// De-duplication followed by the stay rule.
void detect_stops_for_user(const PointsView& pts, const StayParams& p, StayScratch& scratch, std::vector<Stop>& out);
std::vector<Stop> detect_stops_for_user(const PointsView& pts, const StayParams& p);

// Five columns over all groups in group order; owner = the group's position.
struct FlatStops {
  std::vector<double> lat, lon, start, end;
  std::vector<std::uint64_t> owner;
};
FlatStops flatten_stops(std::vector<std::vector<Stop>>&& per_group);

// Indexed: usable rows of each group (valid, finite), de-duplicated.
std::vector<std::vector<Stop>> detect_stay_locations_batch_indexed_impl(const IndexedInput& in,
                                                                        const StayParams& p);
// Presorted: each pair on its own (pairs may repeat or overlap); pairs must
// be validated against the columns' lengths.
std::vector<std::vector<Stop>> detect_stay_locations_batch_impl(std::span<const double> lat,
                                                                std::span<const double> lon,
                                                                std::span<const double> t,
                                                                std::span<const Range> ranges, const StayParams& p);

}  // namespace trakelo
