/*
 * Marks which points of a user's group survive two passes. The speed pass drops points reached too
 * fast from the last kept point. The optional loop pass then works on the survivors and drops the
 * far point of an out-and-back excursion travelled too fast. filter_user_slice_into runs the
 * passes in that order on one group's keep flags. The two trajectory entry points hand
 * FilterKernel, which wraps that function with its own scratch, to per-row drivers for the indexed
 * and range layouts.
 */
#include "preprocessing/filter.h"

#include <algorithm>

#include "utils/haversine.h"
#include "utils/helpers.h"

namespace trakelo {

namespace {

// a is the last kept point, and each later point is judged against it, so a dropped point never
// becomes the anchor.
void speed_pass(const PointsView& p, double max_speed_kmh, std::span<std::uint8_t> keep) {
  std::size_t a = 0;
  for (std::size_t j = 1; j < p.size(); ++j) {
    const double dt = p.t[j] - p.t[a];
    // A point at the anchor's time is dropped, which also avoids a division by zero.
    if (dt == 0.0) {
      keep[j] = 0;
      continue;
    }
    // The factor 3600 gives km/h when t counts seconds: 5 km in 60 s is 300 km/h.
    const double v = (haversine_km(p.lat[a], p.lon[a], p.lat[j], p.lon[j]) / dt) * 3600.0;
    if (v > max_speed_kmh) {
      keep[j] = 0;
    } else {
      a = j;  // NaN speeds and backward times keep the point too
    }
  }
}

void loop_pass(const PointsView& p, const FilterSettings& s, FilterScratch& sc, std::span<std::uint8_t> keep) {
  // K holds the rows still kept after the speed pass, and all positions below index into K.
  auto& K = sc.kept;
  K.clear();
  for (std::size_t i = 0; i < p.size(); ++i)
    if (keep[i]) K.push_back(i);
  const std::size_t M = K.size();
  if (M < 2) return;
  sc.marked.assign(M, 0);
  std::size_t a = 0;
  while (a + 1 < M) {
    // The window never exceeds the group, whatever max_loop says.
    const std::size_t w = static_cast<std::size_t>(std::min<std::uint64_t>(M - 1 - a, s.max_loop));
    if (w == 0) {
      ++a;
      continue;
    }
    const std::size_t A = K[a];
    sc.dist.resize(w + 1);
    sc.dt.resize(w + 1);
    std::size_t f = 1;
    for (std::size_t k = 1; k <= w; ++k) {
      const std::size_t P = K[a + k];
      sc.dist[k] = haversine_km(p.lat[A], p.lon[A], p.lat[P], p.lon[P]);
      sc.dt[k] = p.t[P] - p.t[A];
      // f becomes the farthest point in the window, and >= lets a later point win a tie.
      if (total_order_key(sc.dist[k]) >= total_order_key(sc.dist[f])) f = k;
    }
    const double limit = s.ratio_max * sc.dist[f];
    std::size_t r = 0;
    // r is the first point at or after the farthest one that comes back within ratio_max of its
    // distance. With ratio_max 0.5 and distances 1, 3, 4, 1.5, f is 3, the limit is 2 and r is 4.
    for (std::size_t k = f; k <= w; ++k) {
      if (sc.dist[k] < limit) {
        r = k;
        break;
      }
    }
    if (r == 0) {
      ++a;
      continue;
    }
    double sd = 0.0, st = 0.0;
    // Both sums measure from the anchor, over the points before r.
    for (std::size_t k = 1; k < r; ++k) {
      sd += sc.dist[k];
      st += sc.dt[k];
    }
    if (st > 0.0 && (sd / st) * 3600.0 > s.speed_kmh) {
      // Only the farthest point is marked. Marks are applied after the scan, so K stays the same
      // while windows are read.
      sc.marked[a + f] = 1;
      a += 1;
    } else {
      a += 2;
    }
  }
  for (std::size_t i = 0; i < M; ++i)
    if (sc.marked[i]) keep[K[i]] = 0;
}

// Holds the settings by pointer and its own scratch, so repeated calls on one kernel reuse the
// scratch buffers.
struct FilterKernel {
  const FilterSettings* s;
  FilterScratch scratch;
  void operator()(const PointsView& pts, std::span<std::uint8_t> keep) {
    filter_user_slice_into(pts, *s, scratch, keep);
  }
};

}  // namespace

void filter_user_slice_into(const PointsView& pts, const FilterSettings& s, FilterScratch& scratch,
                            std::span<std::uint8_t> keep) {
  // Every point starts kept, so an empty group keeps all its flags.
  std::fill(keep.begin(), keep.end(), std::uint8_t{1});
  if (pts.empty()) return;
  speed_pass(pts, s.max_speed_kmh, keep);
  if (s.include_loops) loop_pass(pts, s, scratch, keep);
}

std::vector<std::uint8_t> filter_trajectory_indexed_impl(const IndexedInput& in, const FilterSettings& s) {
  return indexed_per_row<std::uint8_t>(in, 1, 0, [&] { return FilterKernel{&s, {}}; });
}

std::vector<std::uint8_t> filter_trajectory_impl(std::size_t n, std::span<const double> lat,
                                                 std::span<const double> lon, std::span<const double> t,
                                                 std::span<const Range> ranges, const FilterSettings& s) {
  return presorted_per_row<std::uint8_t>(n, lat, lon, t, ranges, std::uint8_t{1},
                                         [&] { return FilterKernel{&s, {}}; });
}

}  // namespace trakelo
