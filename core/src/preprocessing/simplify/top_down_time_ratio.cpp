// Top-down split at the point farthest from its time-interpolated position
// (synchronised Euclidean distance).
#include <algorithm>
#include <cmath>
#include <utility>

#include "preprocessing/simplify/methods.h"

namespace trakelo::simplify {

void top_down_time_ratio(const Plane& p, std::span<const double> t, double epsilon, std::vector<std::size_t>& kept) {
  split_top_down(p.size(), epsilon, kept, [&](std::size_t i, std::size_t j) {
    const double dt = t[j] - t[i];
    Split s{-1.0, i + 1};
    for (std::size_t l = i + 1; l < j; ++l) {
      double qx = p.x[i], qy = p.y[i];
      if (dt != 0.0) {
        // No clamping: times outside [t_i, t_j] extrapolate.
        const double ratio = (t[l] - t[i]) / dt;
        qx = p.x[i] + (p.x[j] - p.x[i]) * ratio;
        qy = p.y[i] + (p.y[j] - p.y[i]) * ratio;
      }
      const double d = planar_length(p.x[l] - qx, p.y[l] - qy);
      if (d > s.distance) s = {d, l};  // the first of equal maxima; NaN never wins
    }
    return s;
  });
}

}  // namespace trakelo::simplify
