#include "preprocessing/compress.h"

#include <cmath>
#include <new>

#include "utils/haversine.h"
#include "utils/parallel.h"

namespace trakelo {

namespace {

// Run boundaries (positions into the slices, end exclusive).
template <class LatAt, class LonAt>
void compress_positions(std::size_t m, LatAt lat, LonAt lon, double radius_km, std::vector<Range>& out) {
  if (m == 0) return;
  std::size_t start = 0;
  double ref_lat = lat(0), ref_lon = lon(0);
  for (std::size_t j = 1; j < m; ++j) {
    const double d = haversine_km(ref_lat, ref_lon, lat(j), lon(j));
    if (d > radius_km) {
      out.push_back({start, j});
      start = j;
      ref_lat = lat(j);
      ref_lon = lon(j);
    }
  }
  out.push_back({start, m});
}

struct GroupReps {
  std::vector<std::uint64_t> rows;
  std::vector<double> lat, lon;
};

Representatives concatenate(std::vector<GroupReps>& parts) {
  const std::size_t k = parts.size();
  std::vector<std::size_t> offsets(k + 1, 0);
  for (std::size_t g = 0; g < k; ++g)
    if (!checked_add(offsets[g], parts[g].rows.size(), offsets[g + 1])) throw std::bad_alloc();
  Representatives out;
  out.first_rows.resize(offsets[k]);
  out.latitudes.resize(offsets[k]);
  out.longitudes.resize(offsets[k]);
  parallel_each(k, [&](std::size_t g) {
    std::copy(parts[g].rows.begin(), parts[g].rows.end(), out.first_rows.begin() + offsets[g]);
    std::copy(parts[g].lat.begin(), parts[g].lat.end(), out.latitudes.begin() + offsets[g]);
    std::copy(parts[g].lon.begin(), parts[g].lon.end(), out.longitudes.begin() + offsets[g]);
  });
  return out;
}

}  // namespace

std::vector<Range> compress_user_slice(std::span<const double> lat, std::span<const double> lon, std::size_t offset,
                                       double radius_km) {
  std::vector<Range> out;
  compress_positions(
      lat.size(), [&](std::size_t i) { return lat[i]; }, [&](std::size_t i) { return lon[i]; }, radius_km, out);
  for (auto& r : out) r = {r.first + offset, r.second + offset};
  return out;
}

Representatives compress_trajectory_representatives_impl(std::span<const double> lat, std::span<const double> lon,
                                                         std::span<const Range> ranges, double radius_km) {
  auto parts = parallel_map<GroupReps>(ranges.size(), [&](std::size_t k) {
    GroupReps reps;
    const auto [s, e] = ranges[k];
    if (s >= e) return reps;
    const std::size_t m = e - s;
    std::vector<Range> runs = compress_user_slice(lat.subspan(s, m), lon.subspan(s, m), s, radius_km);
    std::vector<double> scratch;
    for (const auto& [a, b] : runs) {
      reps.rows.push_back(a);
      scratch.assign(lat.begin() + a, lat.begin() + b);
      reps.lat.push_back(median_slice_in_place(scratch));
      scratch.assign(lon.begin() + a, lon.begin() + b);
      reps.lon.push_back(median_slice_in_place(scratch));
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
  auto parts = parallel_map<GroupReps>(ends.size(), [&](std::size_t g) {
    GroupReps reps;
    const std::size_t b = g == 0 ? 0 : ends[g - 1];
    std::vector<std::size_t> rows;
    for (std::size_t p = b; p < ends[g]; ++p) {
      const std::size_t r = indices[p];
      if (!valid.empty() && !valid[r]) continue;
      if (!std::isfinite(lat[r]) || !std::isfinite(lon[r])) continue;
      rows.push_back(r);
    }
    std::vector<Range> runs;
    compress_positions(
        rows.size(), [&](std::size_t i) { return lat[rows[i]]; }, [&](std::size_t i) { return lon[rows[i]]; },
        radius_km, runs);
    std::vector<double> scratch;
    for (const auto& [a, z] : runs) {
      reps.rows.push_back(rows[a]);
      scratch.clear();
      for (std::size_t i = a; i < z; ++i) scratch.push_back(lat[rows[i]]);
      reps.lat.push_back(median_slice_in_place(scratch));
      scratch.clear();
      for (std::size_t i = a; i < z; ++i) scratch.push_back(lon[rows[i]]);
      reps.lon.push_back(median_slice_in_place(scratch));
    }
    return reps;
  });
  return concatenate(parts);
}

}  // namespace trakelo
