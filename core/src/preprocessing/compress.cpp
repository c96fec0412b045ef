/*
 * Splits each trajectory into runs of consecutive points that stay within radius_km of the run's
 * first point, and reduces each run to its first row and its median latitude and longitude.
 * compress_positions does the split over any pair of coordinate accessors. compress_user_slice
 * shifts its ranges by an offset. The two representative builders work per range pair or per
 * indexed group through parallel_map, and concatenate then merges the per-group Rep vectors into
 * three columns.
 */
#include "preprocessing/compress.h"

#include <cmath>

#include "utils/flat_lists.h"
#include "utils/haversine.h"
#include "utils/parallel.h"

namespace trakelo {

namespace {

// Run boundaries (positions into the slices, end exclusive).
template <class LatAt, class LonAt>
void compress_positions(std::size_t m, LatAt lat, LonAt lon, double radius_km, std::vector<Range>& out) {
  // An empty slice pushes nothing, so empty input yields no ranges.
  if (m == 0) return;
  std::size_t start = 0;
  // The reference is the run's first point, not the previous one, so slow drift still breaks a
  // run. With radius 1 km and points 0, 0.6 and 1.2 km along a line from the first point, the runs
  // are [0, 2) and [2, 3).
  double ref_lat = lat(0), ref_lon = lon(0);
  for (std::size_t j = 1; j < m; ++j) {
    const double d = haversine_km(ref_lat, ref_lon, lat(j), lon(j));
    // A NaN distance fails this test, so such a point joins the open run.
    if (d > radius_km) {
      out.push_back({start, j});
      start = j;
      ref_lat = lat(j);
      ref_lon = lon(j);
    }
  }
  // The last run is closed here, so the ranges tile 0..m without gaps.
  out.push_back({start, m});
}

// One compressed run: its first row and median coordinates.
struct Rep {
  std::uint64_t row;
  double lat, lon;
};

// Sizes the three columns once to the total Rep count, then writes each Rep at its output position
// k.
Representatives concatenate(std::vector<std::vector<Rep>>& parts) {
  Representatives out;
  flatten_group_buffers(
      parts, [&](std::size_t total) { size_columns(total, out.first_rows, out.latitudes, out.longitudes); },
      [&](std::size_t k, std::size_t, std::size_t, const Rep& r) {
        out.first_rows[k] = r.row;
        out.latitudes[k] = r.lat;
        out.longitudes[k] = r.lon;
      });
  return out;
}

}  // namespace

std::vector<Range> compress_user_slice(std::span<const double> lat, std::span<const double> lon, std::size_t offset,
                                       double radius_km) {
  std::vector<Range> out;
  compress_positions(
      lat.size(), [&](std::size_t i) { return lat[i]; }, [&](std::size_t i) { return lon[i]; }, radius_km, out);
  // Shifts each range from slice positions to rows of the full columns.
  for (auto& r : out) r = {r.first + offset, r.second + offset};
  return out;
}

Representatives compress_trajectory_representatives_impl(std::span<const double> lat, std::span<const double> lon,
                                                         std::span<const Range> ranges, double radius_km) {
  auto parts = parallel_map<std::vector<Rep>>(ranges.size(), [&](std::size_t k) {
    std::vector<Rep> reps;
    const auto [s, e] = ranges[k];
    // An empty or reversed pair yields no representatives.
    if (s >= e) return reps;
    const std::size_t m = e - s;
    // Passing s as the offset makes each run's a and b absolute rows, so they index lat and lon
    // directly, and a is the run's first row.
    std::vector<Range> runs = compress_user_slice(lat.subspan(s, m), lon.subspan(s, m), s, radius_km);
    std::vector<double> scratch;
    reps.reserve(runs.size());
    for (const auto& [a, b] : runs) {
      Rep& r = reps.emplace_back(Rep{a, 0.0, 0.0});
      // The run is copied into scratch because the median is taken in place; assign reuses the
      // capacity of scratch across runs.
      scratch.assign(lat.begin() + a, lat.begin() + b);
      r.lat = median_slice_in_place(scratch);
      scratch.assign(lon.begin() + a, lon.begin() + b);
      r.lon = median_slice_in_place(scratch);
    }
    return reps;
  });
  return concatenate(parts);
}

Representatives compress_trajectory_representatives_indexed_impl(std::span<const double> lat,
                                                                 std::span<const double> lon,
                                                                 std::span<const std::size_t> indices,
                                                                 std::span<const std::size_t> ends,
                                                                 std::span<const std::uint8_t> valid,
                                                                 double radius_km) {
  auto parts = parallel_map<std::vector<Rep>>(ends.size(), [&](std::size_t g) {
    std::vector<Rep> reps;
    // Group g covers positions ends[g-1]..ends[g] of indices, and the first group starts at 0.
    const std::size_t b = g == 0 ? 0 : ends[g - 1];
    std::vector<std::size_t> rows;
    for (std::size_t p = b; p < ends[g]; ++p) {
      const std::size_t r = indices[p];
      if (!valid.empty() && !valid[r]) continue;
      // Unlike the range form, non-finite points are removed before compression instead of joining
      // a run through a NaN distance.
      if (!std::isfinite(lat[r]) || !std::isfinite(lon[r])) continue;
      rows.push_back(r);
    }
    std::vector<Range> runs;
    // Runs are positions into rows, so rows[a] maps a run back to its source row, and rows need
    // not be contiguous.
    compress_positions(
        rows.size(), [&](std::size_t i) { return lat[rows[i]]; }, [&](std::size_t i) { return lon[rows[i]]; },
        radius_km, runs);
    std::vector<double> scratch;
    reps.reserve(runs.size());
    for (const auto& [a, z] : runs) {
      Rep& r = reps.emplace_back(Rep{rows[a], 0.0, 0.0});
      scratch.clear();
      for (std::size_t i = a; i < z; ++i) scratch.push_back(lat[rows[i]]);
      r.lat = median_slice_in_place(scratch);
      scratch.clear();
      for (std::size_t i = a; i < z; ++i) scratch.push_back(lon[rows[i]]);
      r.lon = median_slice_in_place(scratch);
    }
    return reps;
  });
  return concatenate(parts);
}

}  // namespace trakelo
