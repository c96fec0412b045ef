/*
 * Finds each query point's nearest finite reference point. References become unit-sphere vectors
 * kept with their row, arranged into an in-place k-d tree, and each query descends it by squared
 * chord distance, pruning a far half once its split plane lies beyond the best found. The winner
 * is then measured by great-circle distance on the original coordinates. Queries run in ranges of
 * 512 through parallel_ranges and share the read-only tree.
 */
#include "road/nearest.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>

#include "utils/haversine.h"
#include "utils/parallel.h"

namespace trakelo {

namespace {

// row is the point's index in the reference columns; it breaks distance ties and locates the
// original coordinates.
struct SpherePoint {
  double c[3];
  std::size_t row;
};

void unit_sphere(double lat, double lng, double out[3]) {
  const double phi = lat * kDegToRad, lambda = lng * kDegToRad;
  out[0] = std::cos(phi) * std::cos(lambda);
  out[1] = std::cos(phi) * std::sin(lambda);
  out[2] = std::sin(phi);
}

// IEEE 754 total order as an unsigned key (-0.0 before +0.0).
std::uint64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  // Negatives flip every bit, so larger magnitudes sort first; non-negatives gain the sign bit, so
  // they sort after every negative. For example, -0.0 (0x8000...) becomes 0x7FFF... and +0.0
  // becomes 0x8000..., so -0.0 sorts first.
  return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

// The tree lives in place in one vector: the node of [lo, hi) is the point at
// lo + (hi - lo) / 2, split on axis depth % 3, its subtrees the two halves.
void build_kd_tree(std::vector<SpherePoint>& pts, std::size_t lo, std::size_t hi, std::size_t depth) {
  // The right half loops instead of recursing, so only left halves add stack depth; the comparator
  // breaks ties by row, so the element placed at mid is fixed.
  while (hi > lo) {
    const std::size_t mid = lo + (hi - lo) / 2, axis = depth % 3;
    std::nth_element(pts.begin() + static_cast<std::ptrdiff_t>(lo), pts.begin() + static_cast<std::ptrdiff_t>(mid),
                     pts.begin() + static_cast<std::ptrdiff_t>(hi), [axis](const SpherePoint& a, const SpherePoint& b) {
                       const std::uint64_t ka = total_order_key(a.c[axis]), kb = total_order_key(b.c[axis]);
                       return ka != kb ? ka < kb : a.row < b.row;
                     });
    build_kd_tree(pts, lo, mid, depth + 1);
    lo = mid + 1;
    ++depth;
  }
}

struct Best {
  std::size_t row = std::numeric_limits<std::size_t>::max();
  double d = std::numeric_limits<double>::infinity();
};

void nearest_kd(const std::vector<SpherePoint>& pts, std::size_t lo, std::size_t hi, std::size_t depth,
                const double q[3], Best& best) {
  if (hi <= lo) return;
  const std::size_t mid = lo + (hi - lo) / 2, axis = depth % 3;
  const SpherePoint& p = pts[mid];
  const double dx = q[0] - p.c[0], dy = q[1] - p.c[1], dz = q[2] - p.c[2];
  // Squared chord distance orders points as great-circle distance does, so the search needs no
  // trigonometry.
  const double d = std::fma(dx, dx, std::fma(dy, dy, dz * dz));
  // Equal distances keep the smaller row, whatever order the nodes are visited in.
  if (d < best.d || (d == best.d && p.row < best.row)) best = {p.row, d};
  const double diff = q[axis] - p.c[axis];
  // Descending the side that holds q first shrinks best.d before the far side is tested.
  const bool near_left = diff <= 0;
  if (near_left) nearest_kd(pts, lo, mid, depth + 1, q, best);
  else nearest_kd(pts, mid + 1, hi, depth + 1, q, best);
  // Every point beyond the split lies at least diff^2 away.
  if (diff * diff > best.d) return;
  // Equality does not prune, so a far-side point at exactly best.d with a smaller row can still
  // win.
  if (near_left) nearest_kd(pts, mid + 1, hi, depth + 1, q, best);
  else nearest_kd(pts, lo, mid, depth + 1, q, best);
}

}  // namespace

NearestPoints batch_nearest_coordinates(std::span<const double> query_lat, std::span<const double> query_lng,
                                        std::span<const double> reference_lat,
                                        std::span<const double> reference_lng) {
  std::vector<SpherePoint> pts;
  const std::size_t m = std::min(reference_lat.size(), reference_lng.size());
  std::size_t finite = 0;
  for (std::size_t r = 0; r < m; ++r) finite += std::isfinite(reference_lat[r]) && std::isfinite(reference_lng[r]);
  pts.reserve(finite);
  for (std::size_t r = 0; r < m; ++r) {
    if (!std::isfinite(reference_lat[r]) || !std::isfinite(reference_lng[r])) continue;
    SpherePoint p{};
    unit_sphere(reference_lat[r], reference_lng[r], p.c);
    p.row = r;
    pts.push_back(p);
  }
  build_kd_tree(pts, 0, pts.size(), 0);

  const std::size_t n = std::min(query_lat.size(), query_lng.size());
  NearestPoints out;
  // Queries with a non-finite coordinate, or with no finite references at all, keep row -1 and
  // +inf.
  out.rows.assign(n, -1);
  out.distance_m.assign(n, std::numeric_limits<double>::infinity());
  parallel_ranges(n, 512, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const double lat = query_lat[i], lng = query_lng[i];
      if (!std::isfinite(lat) || !std::isfinite(lng) || pts.empty()) continue;
      double q[3];
      unit_sphere(lat, lng, q);
      Best best;
      nearest_kd(pts, 0, pts.size(), 0, q, best);
      out.rows[i] = static_cast<std::int64_t>(best.row);
      // best.row indexes the reference columns, not pts, so the original latitude and longitude
      // are read.
      out.distance_m[i] = haversine_km(lat, lng, reference_lat[best.row], reference_lng[best.row]) * 1000.0;
    }
  });
  return out;
}

// The negated test also drops rows whose distance is NaN or whose limit is NaN.
void apply_max_distance(NearestPoints& r, double max_distance_m) {
  for (std::size_t i = 0; i < r.rows.size(); ++i)
    if (!(r.distance_m[i] <= max_distance_m)) r.rows[i] = -1;
}

}  // namespace trakelo
