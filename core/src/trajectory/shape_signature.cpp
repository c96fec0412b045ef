/*
 * Turns each trajectory into a fixed-length shape vector. distance_geometry_signature builds the
 * cumulative haversine length along the path and places cut points at equal arc-length fractions,
 * interpolating within the segment that holds each one. It stores the chord lengths relative to
 * the total length. The batch function validates every trajectory, sizes one output and fills each
 * trajectory's slice in parallel.
 */
#include "trajectory/shape_signature.h"

#include <algorithm>
#include <new>

#include "trajectory/messages.h"
#include "utils/haversine.h"
#include "utils/helpers.h"
#include "utils/memory_fit.h"
#include "utils/parallel.h"

namespace trakelo {

void distance_geometry_signature(std::span<const double> lats, std::span<const double> lngs, std::size_t depth,
                                 std::vector<double>& cum, std::span<double> out) {
  const std::size_t n = lats.size();
  cum.assign(n, 0.0);
  for (std::size_t i = 1; i < n; ++i) cum[i] = cum[i - 1] + haversine_km(lats[i - 1], lngs[i - 1], lats[i], lngs[i]);
  const double total = cum[n - 1];
  // Values are laid out level by level. For depth 3, slot 0 is level 1, slots 1-2 are level 2 and
  // slots 3-5 are level 3.
  std::size_t at = 0;
  for (std::size_t level = 1; level <= depth; ++level) {
    const double pieces = static_cast<double>(level);
    double prev_lat = lats[0], prev_lng = lngs[0];
    for (std::size_t k = 1; k <= level; ++k) {
      double lat = lats[0], lng = lngs[0];
      if (total > 0.0) {
        const double target = (total * static_cast<double>(k)) / pieces;
        // r is the first point whose cumulative length reaches the target, so the cut lies on
        // segment r-1..r. For cum 0, 4, 8 and a target of 5 km, r = 2 and f = 0.25.
        const std::size_t r = static_cast<std::size_t>(std::lower_bound(cum.begin(), cum.end(), target) - cum.begin());
        // A target above the last cumulative value can only come from rounding total * k / N, and
        // it takes the last point.
        if (r == n) {
          lat = lats[n - 1];
          lng = lngs[n - 1];
        } else if (r > 0) {
          const double span = cum[r] - cum[r - 1];
          const double f = span > 0.0 ? (target - cum[r - 1]) / span : 0.0;
          lat = lats[r - 1] + (lats[r] - lats[r - 1]) * f;
          lng = lngs[r - 1] + (lngs[r] - lngs[r - 1]) * f;
        }
      }
      // L > 0 is false for a zero or NaN length: all zeros.
      out[at++] = total > 0.0 ? haversine_km(prev_lat, prev_lng, lat, lng) / total : 0.0;
      prev_lat = lat;
      prev_lng = lng;
    }
  }
}

Result<std::vector<double>> batch_distance_geometry_signatures(std::span<const LatLngSequence> trajectories,
                                                               std::size_t depth) {
  if (trajectories.empty()) return std::vector<double>{};
  // Checked in list order before any work, so the first failing trajectory
  // decides the message whatever the thread count.
  for (const LatLngSequence& s : trajectories) {
    if (s.lats.size() != s.lngs.size()) return fail(msg::kLatsLngsLength);
    if (s.lats.size() < 2) return fail(msg::kSignatureTooShort);
    if (depth == 0) return fail(msg::kDepthTooSmall);
  }
  std::size_t per = 0, total = 0;
  // If depth(depth+1) overflows, including depth + 1 wrapping to zero, this is reported as an
  // allocation failure before halving to the per-trajectory count.
  if (!checked_mul(depth, depth + 1, per) || depth + 1 == 0) throw std::bad_alloc();
  per /= 2;
  if (!checked_mul(per, trajectories.size(), total)) throw std::bad_alloc();
  require_fits_in_memory(total, sizeof(double));
  std::vector<double> out(total);
  parallel_ranges(trajectories.size(), 1, [&](std::size_t b, std::size_t e) {
    // Each task keeps its own cumulative-length scratch across its trajectories.
    std::vector<double> cum;
    for (std::size_t i = b; i < e; ++i)
      distance_geometry_signature(trajectories[i].lats, trajectories[i].lngs, depth, cum,
                                  std::span(out).subspan(i * per, per));
  });
  return out;
}

}  // namespace trakelo
