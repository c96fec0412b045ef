/*
 * Projects each point sequence onto a local plane in kilometres and runs the chosen simplification
 * method, turning the kept positions into one keep flag per point. Simplifier holds the settings
 * plus reusable x, y and kept buffers, and run needs a flags span of length n. The indexed and
 * presorted drivers build one SimplifyKernel per task through the per-row helpers. Douglas-Peucker
 * and the projection used by the planar methods are defined here.
 */
#include "preprocessing/simplify/simplify.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "layout/per_row.h"
#include "preprocessing/simplify/methods.h"

namespace trakelo {

namespace simplify {

namespace {
constexpr double kRad = 0.017453292519943295;
constexpr double kEarthKm = 6371.0088;

// Distance from p to the segment a-b: to the nearer end point when the foot
// of the perpendicular falls outside, to a when the end points coincide.
double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
  if (ax == bx && ay == by) return planar_length(px - ax, py - ay);
  const double dx = bx - ax, dy = by - ay;
  const double len2 = dx * dx + dy * dy;
  // r is the foot's position along a-b, 0 at a and 1 at b; for a(0,0), b(2,0), p(1,1), r = 0.5 and
  // |cross| / sqrt(len2) = 2 / 2 = 1.
  const double r = ((px - ax) * dx + (py - ay) * dy) / len2;
  if (r <= 0.0) return planar_length(px - ax, py - ay);
  if (r >= 1.0) return planar_length(px - bx, py - by);
  const double cross = (ay - py) * dx - (ax - px) * dy;
  return std::abs(cross) / std::sqrt(len2);
}
}  // namespace

void project(std::span<const double> lat, std::span<const double> lon, std::vector<double>& x,
             std::vector<double>& y) {
  const std::size_t n = lat.size();
  double sum = 0.0;
  for (double v : lat) sum += v;
  // x is scaled by the cosine of the mean latitude, so east-west kilometres match at that
  // latitude; a mean of 60 degrees gives k = 0.5.
  const double k = std::cos((sum / static_cast<double>(n)) * kRad);
  x.resize(n);
  y.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = ((lon[i] * kRad) * kEarthKm) * k;
    y[i] = (lat[i] * kRad) * kEarthKm;
  }
}

void douglas_peucker(const Plane& p, double epsilon, std::vector<std::size_t>& kept) {
  const std::size_t n = p.size();
  // A tolerance of zero or less keeps every point without any splitting.
  if (epsilon <= 0.0) {
    for (std::size_t i = 0; i < n; ++i) kept.push_back(i);
    return;
  }
  split_top_down(n, epsilon, kept, [&](std::size_t i, std::size_t j) {
    // Starting at -1 lets the first interior point win even at distance 0; when every distance is
    // NaN, the split stays at -1, which never exceeds the positive epsilon, so the span is not
    // split.
    Split s{-1.0, i};
    for (std::size_t l = i + 1; l < j; ++l) {
      const double d = segment_distance(p.x[l], p.y[l], p.x[i], p.y[i], p.x[j], p.y[j]);
      if (d >= s.distance) s = {d, l};  // the later of equally distant points
    }
    return s;
  });
}

}  // namespace simplify

void Simplifier::run(std::span<const double> lat, std::span<const double> lon, std::span<const double> t,
                     std::span<std::uint8_t> flags) {
  const std::size_t n = lat.size();
  // Fewer than three points are all kept, and the methods below rely on n >= 3.
  if (n < 3) {
    std::fill(flags.begin(), flags.end(), 1);
    return;
  }
  kept_.clear();
  // Projection runs only for the planar methods; min_distance and min_time_delta work on degrees
  // and seconds directly.
  const auto plane = [&] {
    simplify::project(lat, lon, x_, y_);
    return simplify::Plane{x_, y_};
  };
  switch (s_.method) {
    case SimplifyMethod::DouglasPeucker:
      simplify::douglas_peucker(plane(), s_.epsilon_km, kept_);
      break;
    case SimplifyMethod::TopDownTimeRatio:
      simplify::top_down_time_ratio(plane(), t, s_.epsilon_km, kept_);
      break;
    case SimplifyMethod::MinDistance:
      simplify::min_distance(lat, lon, s_.min_distance_km, kept_);
      break;
    case SimplifyMethod::MinTimeDelta:
      simplify::min_time_delta(t, s_.min_time_delta_s, kept_);
      break;
    case SimplifyMethod::MaxDistance:
      simplify::max_distance(plane(), s_.epsilon_km, kept_);
      break;
    case SimplifyMethod::ChanChin:
      simplify::chan_chin(plane(), s_.epsilon_km, kept_);
      break;
    case SimplifyMethod::ImaiIri:
      simplify::imai_iri(plane(), s_.epsilon_km, kept_);
      break;
  }
  // Flags are reset and then set for each kept position, so a position listed twice in kept_ still
  // yields a single 1.
  std::fill(flags.begin(), flags.end(), 0);
  for (std::size_t k : kept_) flags[k] = 1;
}

std::vector<std::uint8_t> simplify_user_slice(std::span<const double> lat, std::span<const double> lon,
                                              std::span<const double> t, const SimplifySettings& settings) {
  std::vector<std::uint8_t> flags(lat.size(), 1);
  Simplifier(settings).run(lat, lon, t, flags);
  return flags;
}

namespace {
struct SimplifyKernel {
  Simplifier s;
  void operator()(const PointsView& pts, std::span<std::uint8_t> out) { s.run(pts.lat, pts.lon, pts.t, out); }
};
}  // namespace

std::vector<std::uint8_t> simplify_trajectory_indexed_impl(const IndexedInput& in, const SimplifySettings& settings) {
  // Each task builds its own kernel, so no two tasks share a Simplifier's scratch buffers.
  return indexed_per_row<std::uint8_t>(in, 1, 0, [&] { return SimplifyKernel{Simplifier(settings)}; });
}

std::vector<std::uint8_t> simplify_trajectory_impl(std::size_t n, std::span<const double> lat,
                                                   std::span<const double> lon, std::span<const double> t,
                                                   std::span<const Range> ranges, const SimplifySettings& settings) {
  return presorted_per_row<std::uint8_t>(n, lat, lon, t, ranges, 1,
                                         [&] { return SimplifyKernel{Simplifier(settings)}; });
}

}  // namespace trakelo
