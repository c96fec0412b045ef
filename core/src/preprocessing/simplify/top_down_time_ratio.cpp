// Top-down split at the point farthest from its time-interpolated position
// (synchronised Euclidean distance).
#include <algorithm>
#include <cmath>
#include <utility>

#include "preprocessing/simplify/methods.h"

namespace trakelo::simplify {

void top_down_time_ratio(const Plane& p, std::span<const double> t, double epsilon, std::vector<std::size_t>& kept) {
  const std::size_t n = p.size();
  const std::size_t first = kept.size();
  kept.push_back(0);
  kept.push_back(n - 1);
  std::vector<std::pair<std::size_t, std::size_t>> stack{{0, n - 1}};
  while (!stack.empty()) {
    const auto [i, j] = stack.back();
    if (j <= i + 1) {
      stack.pop_back();
      continue;
    }
    const double dt = t[j] - t[i];
    double best = -1.0;
    std::size_t at = i + 1;
    for (std::size_t l = i + 1; l < j; ++l) {
      double qx = p.x[i], qy = p.y[i];
      if (dt != 0.0) {
        // No clamping: times outside [t_i, t_j] extrapolate.
        const double ratio = (t[l] - t[i]) / dt;
        qx = p.x[i] + (p.x[j] - p.x[i]) * ratio;
        qy = p.y[i] + (p.y[j] - p.y[i]) * ratio;
      }
      const double d = planar_length(p.x[l] - qx, p.y[l] - qy);
      if (d > best) {  // the first of equal maxima; NaN never wins
        best = d;
        at = l;
      }
    }
    if (best > epsilon) {
      kept.push_back(at);
      stack.back() = {i, at};
      stack.push_back({at, j});  // the later half is examined next
    } else {
      stack.pop_back();
    }
  }
  std::sort(kept.begin() + static_cast<std::ptrdiff_t>(first), kept.end());
}

}  // namespace trakelo::simplify
