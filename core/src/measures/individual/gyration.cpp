/*
 * Computes per-group radius of gyration and k-radius of gyration in kilometres over two layouts:
 * indexed groups, whose row numbers come from an index column, and presorted groups, which are
 * contiguous ranges ending at each `ends` entry. The plain radius sends every group through
 * radius_per_group, which gathers the group's kept points and hands them to radius_of. The
 * k-radius entry points validate column lengths and the layout, then run k_radius_of on each group
 * in parallel. That function ranks exact locations and passes the leading ones to
 * k_radius_for_weighted_locations, which is also the last step of the single-list
 * k_radius_of_gyration_km.
 */
#include "measures/individual/gyration.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cmath>

#include "layout/group_rows.h"
#include "layout/validate.h"
#include "measures/individual/location_key.h"
#include "measures/individual/messages.h"
#include "utils/haversine.h"
#include "utils/helpers.h"
#include "utils/parallel.h"

namespace trakelo {

namespace {


// Radius of gyration of a group's kept points: the centre is the plain mean
// of latitudes and of longitudes, in point order.
double radius_of(const PointsView& v) {
  // An empty view returns before the division by a zero count, so a group without points gets 0.0,
  // not NaN.
  if (v.empty()) return 0.0;
  double sum_lat = 0.0, sum_lon = 0.0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    sum_lat += v.lat[i];
    sum_lon += v.lon[i];
  }
  const double count = static_cast<double>(v.size());
  const double lat_c = sum_lat / count, lon_c = sum_lon / count;
  // -0.0 is the exact identity of floating-point addition, so the sum holds only the squared
  // distances added to it.
  double acc = -0.0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double d = haversine_km(lat_c, lon_c, v.lat[i], v.lon[i]);
    acc += d * d;
  }
  // This is the root of the mean squared distance: points 2 km and 4 km from the centre give
  // sqrt((4 + 16) / 2), about 3.16 km.
  return std::sqrt(acc / count);
}

template <class Layout, class Filter>
GyrationResult radius_per_group(const Layout& layout, const Filter& keep, std::span<const double> latitudes,
                                std::span<const double> longitudes) {
  const std::size_t groups = layout.groups();
  GyrationResult out;
  out.has_points.resize(groups);
  // Each group writes only has_points[g], its own slot, so groups never touch each other's output;
  // the radius is returned as the mapped value.
  out.radii = map_groups<double>(groups, [&](std::size_t g, GroupScratch& scratch) {
    const PointsView v = kept_points(layout, keep, latitudes, longitudes, g, scratch.points);
    out.has_points[g] = v.empty() ? 0 : 1;
    return radius_of(v);
  });
  return out;
}

// Holds one distinct location of a group: its visit tally and the earliest (time, row) seen for
// it, which break ties when ranking.
struct LocationRecord {
  WeightedLocation location;
  double first_time;
  std::size_t first_row;
};

// k-radius of a group's kept rows: tally visits per exact location, rank,
// keep the first k and weigh.
template <class Layout, class Filter>
double k_radius_of(const Layout& layout, const Filter& keep, std::span<const double> latitudes,
                   std::span<const double> longitudes, std::span<const double> times, std::size_t k,
                   std::size_t g) {
  // With k of zero no location is selected, so the group's rows are never read.
  if (k == 0) return 0.0;
  absl::flat_hash_map<LocationKey, std::size_t> slot;
  std::vector<LocationRecord> records;
  for_each_kept_row(layout, keep, g, [&](std::size_t r) {
    const double lat = latitudes[r], lon = longitudes[r], t = times[r];
    // The map stores each location's index in records; a new key gets records.size(), which is the
    // index the push_back below gives it.
    auto [it, inserted] = slot.try_emplace(location_key(lat, lon), records.size());
    if (inserted) {
      records.push_back({{lat, lon, 1}, t, r});
      return;
    }
    LocationRecord& rec = records[it->second];
    ++rec.location.count;
    // Times compare through total_order_key, so every double value orders consistently. On an
    // equal time the smaller row wins, so the kept first visit does not depend on listing order.
    const std::uint64_t kt = total_order_key(t), kf = total_order_key(rec.first_time);
    if (kt < kf || (kt == kf && r < rec.first_row)) {
      rec.first_time = t;
      rec.first_row = r;
    }
  });
  // A group with no kept row has no location, so its radius is 0.0.
  if (records.empty()) return 0.0;
  // First rows are distinct between locations, so the order is total.
  std::sort(records.begin(), records.end(), [](const LocationRecord& a, const LocationRecord& b) {
    // Example: A with 3 visits first seen at t=5 and B with 3 visits first seen at t=2 rank as B,
    // A; a location with 4 visits ranks before both.
    if (a.location.count != b.location.count) return a.location.count > b.location.count;
    const std::uint64_t ka = total_order_key(a.first_time), kb = total_order_key(b.first_time);
    if (ka != kb) return ka < kb;
    return a.first_row < b.first_row;
  });
  // Only the first m ranked records are copied; k_radius_for_weighted_locations again takes
  // min(size, k), which equals m here.
  const std::size_t m = std::min(records.size(), k);
  std::vector<WeightedLocation> top(m);
  for (std::size_t i = 0; i < m; ++i) top[i] = records[i].location;
  return k_radius_for_weighted_locations(top, k);
}

}  // namespace

double rog_for_presorted_slices(std::span<const double> latitudes, std::span<const double> longitudes,
                                std::size_t start, std::size_t end) {
  // Requires start <= end <= the column lengths, because subspan gets the raw bounds; every row of
  // the slice counts, with no filter.
  return radius_of(PointsView{latitudes.subspan(start, end - start), longitudes.subspan(start, end - start), {}});
}

GyrationResult radius_of_gyration_presorted_impl(std::span<const double> latitudes,
                                                 std::span<const double> longitudes,
                                                 std::span<const std::size_t> ends) {
  // EveryRow keeps each row of the range; unlike the indexed form, no mask or finiteness check is
  // applied.
  return radius_per_group(PresortedRows{ends}, EveryRow{}, latitudes, longitudes);
}

GyrationResult radius_of_gyration_indexed_impl(std::span<const double> latitudes,
                                               std::span<const double> longitudes,
                                               std::span<const std::size_t> indices,
                                               std::span<const std::size_t> ends,
                                               std::span<const std::uint8_t> valid_rows) {
  // The layout gets the latitude length as its row count, which is the bound every listed row
  // number is held to.
  return radius_per_group(IndexedRows{indices, ends, latitudes.size()},
                          UsableRow{latitudes, longitudes, valid_rows}, latitudes, longitudes);
}

double k_radius_for_weighted_locations(std::span<const WeightedLocation> locations, std::size_t k) {
  // No locations and k == 0 both give 0.0.
  if (locations.empty() || k == 0) return 0.0;
  const std::size_t m = std::min(locations.size(), k);
  double w = -0.0;
  for (std::size_t i = 0; i < m; ++i) w += static_cast<double>(locations[i].count);
  // When every count is zero there is no weight, so the function returns here instead of dividing
  // by zero to find the centre.
  if (w == 0.0) return 0.0;
  double sum_lat = 0.0, sum_lon = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const double c = static_cast<double>(locations[i].count);
    sum_lat += locations[i].latitude * c;
    sum_lon += locations[i].longitude * c;
  }
  // This is the visit-weighted centre: locations (0, 0) with 3 visits and (0, 1) with 1 visit give
  // w = 4 and a centre at latitude 0, longitude 0.25.
  const double lat_c = sum_lat / w, lon_c = sum_lon / w;
  double acc = -0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const double c = static_cast<double>(locations[i].count);
    const double d = haversine_km(lat_c, lon_c, locations[i].latitude, locations[i].longitude);
    // Each squared distance is weighted by its visit count, so the result is the root of the
    // visit-weighted mean squared distance.
    acc += d * (d * c);
  }
  return std::sqrt(acc / w);
}

Result<std::vector<double>> k_radius_of_gyration_indexed_impl(std::span<const double> latitudes,
                                                              std::span<const double> longitudes,
                                                              std::span<const double> times,
                                                              std::span<const std::size_t> indices,
                                                              std::span<const std::size_t> ends,
                                                              std::span<const std::uint8_t> valid_rows,
                                                              std::size_t k) {
  const std::size_t n = latitudes.size();
  // The checks run in this order and stop at the first failure: coordinate lengths, then the index
  // layout, then times, then the optional mask.
  if (n != longitudes.size()) return fail(msg::kLatLonLength);
  if (Status s = validate_indexed_ends(n, indices, ends); !s) return fail(s.error());
  if (times.size() != n) return fail(msg::kTimesCoordsLength);
  if (!valid_rows.empty() && valid_rows.size() != n) return fail(msg::kCoordMaskLength);
  const IndexedRows layout{indices, ends, n};
  const UsableRow keep{latitudes, longitudes, valid_rows, times};
  // Each group yields one value, computed on its own; groups share only the read-only columns.
  return parallel_map<double>(ends.size(), [&](std::size_t g) {
    return k_radius_of(layout, keep, latitudes, longitudes, times, k, g);
  });
}

Result<std::vector<double>> k_radius_of_gyration_from_ends_impl(std::span<const double> latitudes,
                                                                std::span<const double> longitudes,
                                                                std::span<const double> times,
                                                                std::span<const std::size_t> ends, std::size_t k) {
  // validate_coord_ends checks both coordinate lengths against the ends before times is compared
  // with them.
  if (Status s = validate_coord_ends(latitudes.size(), longitudes.size(), ends); !s) return fail(s.error());
  if (times.size() != latitudes.size()) return fail(msg::kTimesCoordsLength);
  const PresortedRows layout{ends};
  return parallel_map<double>(ends.size(), [&](std::size_t g) {
    return k_radius_of(layout, EveryRow{}, latitudes, longitudes, times, k, g);
  });
}

Result<double> k_radius_of_gyration_km(std::span<const std::pair<double, double>> coords,
                                       std::span<const std::uint64_t> visit_counts, std::size_t k) {
  // The length check comes first, so mismatched inputs fail even when k is 0 or the lists are
  // empty.
  if (coords.size() != visit_counts.size()) return fail(msg::kCoordsCountsLength);
  if (k == 0 || coords.empty()) return 0.0;
  std::vector<WeightedLocation> locations(coords.size());
  for (std::size_t i = 0; i < coords.size(); ++i) locations[i] = {coords[i].first, coords[i].second, visit_counts[i]};
  // This is a stable sort by count, descending: counts 2, 5, 2 become 5 first, then the two 2s in
  // their input order.
  std::stable_sort(locations.begin(), locations.end(),
                   [](const WeightedLocation& a, const WeightedLocation& b) { return a.count > b.count; });
  return k_radius_for_weighted_locations(locations, k);
}

}  // namespace trakelo
