/*
 * Segments on stays: stays are detected with include_last set, each point is tested against the
 * stay time intervals, and the id grows whenever a point enters or leaves a stay.
 */
#include "preprocessing/segment/methods.h"

namespace trakelo::segment {

void stop_stretches(const PointsView& p, const SegmentSettings& s, SegmentScratch& sc, std::span<std::uint32_t> ids) {
  StayParams prm;
  prm.stop_radius_km = s.stop_radius_km;
  prm.minutes_for_a_stop = s.stop_minutes_for_a_stop;
  prm.no_data_for_minutes = s.stop_no_data_for_minutes;
  prm.min_speed_kmh = s.stop_min_speed_kmh;
  prm.include_last = true;
  sc.stops.clear();
  // Stays come from the de-duplicated points but every point is tested.
  detect_stops_for_user(p, prm, sc.stay, sc.stops);
  if (sc.stops.empty()) return;
  const std::size_t S = sc.stops.size();
  std::size_t j = 0;
  std::uint32_t cur = 0;
  bool prev = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const double t = p.t[i];
    while (j < S && t > sc.stops[j].end) ++j;
    const bool inside = j < S && sc.stops[j].start <= t && t <= sc.stops[j].end;
    if (i > 0 && inside != prev) ++cur;
    ids[i] = cur;
    prev = inside;
  }
}

}  // namespace trakelo::segment
