/*
 * Starts a new segment where the heading turns by at least min_angle_deg from the heading at which
 * the current segment began. Steps slower than angle_min_speed_kmh neither split a segment nor
 * move the reference.
 */
#include <cmath>

#include "preprocessing/segment/methods.h"
#include "utils/haversine.h"

namespace trakelo::segment {

namespace {
// Initial bearing from p to q in degrees, [0, 360).
double bearing_deg(double lat_p, double lon_p, double lat_q, double lon_q) {
  const double fp = lat_p * kDegToRad, fq = lat_q * kDegToRad;
  const double dl = (lon_q - lon_p) * kDegToRad;
  const double y = std::sin(dl) * std::cos(fq);
  const double x = std::cos(fp) * std::sin(fq) - std::sin(fp) * std::cos(fq) * std::cos(dl);
  // 57.29577951308232 is the number of degrees per radian; adding 360 before fmod maps atan2's
  // (-180, 180] range onto [0, 360).
  return std::fmod(std::atan2(y, x) * 57.29577951308232 + 360.0, 360.0);
}
}  // namespace

void angle_change(const PointsView& p, const SegmentSettings& s, std::span<std::uint32_t> ids) {
  const std::size_t m = p.size();
  if (m < 2) return;
  // The reference changes only when a segment starts.
  double reference = bearing_deg(p.lat[0], p.lon[0], p.lat[1], p.lon[1]);
  std::uint32_t cur = 0;
  for (std::size_t i = 1; i < m; ++i) {
    if (step_speed_kmh(p, i) >= s.angle_min_speed_kmh) {
      const double theta = bearing_deg(p.lat[i - 1], p.lon[i - 1], p.lat[i], p.lon[i]);
      double delta = std::fabs(reference - theta);
      // Takes the smaller way round: a reference of 350 and a heading of 10 give 340 here, then
      // 20.
      if (delta > 180.0) delta = std::fabs(delta - 360.0);
      if (delta >= s.min_angle_deg) {
        ++cur;
        reference = theta;
      }
    }
    // ids[0] is never written here; each later row gets the running segment number.
    ids[i] = cur;
  }
}

}  // namespace trakelo::segment
