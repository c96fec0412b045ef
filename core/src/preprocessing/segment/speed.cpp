/*
 * Splits a trajectory on its step speed: runs of steps within [speed_min_kmh, speed_max_kmh] keep
 * the current id. Each maximal run of out-of-range steps becomes a segment of its own when it
 * spans at least duration_s, and otherwise joins the current segment.
 */
#include "preprocessing/segment/methods.h"

namespace trakelo::segment {

void speed_runs(const PointsView& p, const SegmentSettings& s, std::span<std::uint32_t> ids) {
  const std::size_t m = p.size();
  auto in_range = [&](std::size_t i) {
    const double v = step_speed_kmh(p, i);
    return s.speed_min_kmh <= v && v <= s.speed_max_kmh;  // NaN is out of range
  };
  std::uint32_t cur = 0;
  std::size_t f = 1;
  while (f < m) {
    std::size_t i = f;
    while (i < m && in_range(i)) ids[i++] = cur;
    if (i >= m) break;
    // An out-of-range run p_q .. p_k.
    const std::size_t q = i;
    std::size_t k = q;
    while (k + 1 < m && !in_range(k + 1)) ++k;
    // Time is measured from the first to the last point of the out-of-range run; with cur = 0, a
    // long run gets id 1 and the in-range points after it get 2.
    if (p.t[k] - p.t[q] >= s.duration_s) {
      for (std::size_t j = q; j <= k; ++j) ids[j] = cur + 1;
      cur += 2;
    } else {
      for (std::size_t j = q; j <= k; ++j) ids[j] = cur;
    }
    f = k + 1;
  }
}

}  // namespace trakelo::segment
