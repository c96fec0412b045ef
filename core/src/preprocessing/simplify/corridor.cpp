// The corridor test shared by the chan_chin and imai_iri methods: how far a
// straight beam from one point can reach while passing within epsilon of
// every point it passes.
#include <algorithm>
#include <cmath>

#include "preprocessing/simplify/methods.h"

namespace trakelo::simplify {

namespace {
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
}  // namespace

std::size_t farthest_feasible_index(const Plane& p, std::size_t a, double epsilon) {
  const std::size_t n = p.size();
  if (a + 1 >= n) return a;
  std::size_t f = a;
  bool have_wedge = false;
  double lo = 0.0, hi = 0.0;
  for (std::size_t j = a + 1; j < n; ++j) {
    const double dx = p.x[j] - p.x[a], dy = p.y[j] - p.y[a];
    const double d = planar_length(dx, dy);
    if (!(d > epsilon)) {  // within the tolerance (NaN included): no constraint
      f = j;
      continue;
    }
    double theta = std::atan2(dy, dx);
    const double h = std::asin(std::clamp(epsilon / d, -1.0, 1.0));
    if (!have_wedge) {
      lo = theta - h;
      hi = theta + h;
      if (lo > hi) return f;
      have_wedge = true;
      f = j;
      continue;
    }
    const double m = (lo + hi) * 0.5;
    if (std::isfinite(theta) && std::isfinite(m)) {
      while (theta - m > kPi) theta += -kTwoPi;
      while (theta - m < -kPi) theta += kTwoPi;
    }
    lo = std::fmax(lo, theta - h);
    hi = std::fmin(hi, theta + h);
    if (lo > hi) return f;
    f = j;
  }
  return f;
}

std::vector<std::size_t> forward_wedge_path(const Plane& p, double epsilon) {
  const std::size_t n = p.size();
  std::vector<std::size_t> path;
  if (n == 0) return path;
  path.push_back(0);
  std::size_t cur = 0;
  while (cur < n - 1) {
    // A step that cannot advance (negative tolerance) moves one position, so
    // the chain always reaches the end.
    cur = std::max(farthest_feasible_index(p, cur, epsilon), cur + 1);
    path.push_back(cur);
  }
  return path;
}

}  // namespace trakelo::simplify
