/*
 * Detects stays in one user's points: consecutive exact duplicates are removed, then a scan
 * anchored at point a closes a candidate when a point lies R or more from the anchor, or at the
 * last point when include_last is set. A candidate that lasts long enough becomes a Stop placed at
 * the median latitude and longitude. When a minimum speed is given, a trailing run of fast steps
 * is trimmed off first. The batch drivers run groups in parallel with scratch per worker, and
 * flatten_stops turns the per-group lists into columns tagged with their group.
 */
#include "preprocessing/stays.h"

#include <cmath>

#include "utils/flat_lists.h"
#include "utils/haversine.h"
#include "utils/helpers.h"
#include "utils/parallel.h"

namespace trakelo {

void dedup_consecutive(const PointsView& pts, std::vector<double>& out_lat, std::vector<double>& out_lon,
                       std::vector<double>& out_t) {
  out_lat.clear();
  out_lon.clear();
  out_t.clear();
  const std::size_t n = pts.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Only points repeating all three of latitude, longitude and time are dropped; the first of
    // each repeat is kept.
    if (i > 0 && pts.lat[i] == pts.lat[i - 1] && pts.lon[i] == pts.lon[i - 1] && pts.t[i] == pts.t[i - 1]) continue;
    out_lat.push_back(pts.lat[i]);
    out_lon.push_back(pts.lon[i]);
    out_t.push_back(pts.t[i]);
  }
}

namespace {

double median_of(std::span<const double> v, std::size_t from, std::size_t count, std::vector<double>& scratch) {
  // The slice is copied so the in-place median does not reorder the caller's columns.
  scratch.assign(v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(from + count));
  return median_slice_in_place(scratch);
}

}  // namespace

void detect_stops_for_user_core(const PointsView& pts, const StayParams& prm, StayScratch& sc,
                                std::vector<Stop>& out) {
  const std::size_t n = pts.size();
  if (n < 2) return;
  const double R = prm.stop_radius_km;
  const double D = prm.minutes_for_a_stop * 60.0;
  const double G = prm.no_data_for_minutes * 60.0;
  const double V = prm.min_speed_kmh;
  // An infinite minimum speed turns the trimming off.
  const bool trim = std::isfinite(V);
  sc.gaps.resize(n - 1);
  // gaps[i] marks a step from point i to i+1 longer than G seconds, which counts as a hole in the
  // data.
  for (std::size_t i = 0; i + 1 < n; ++i) sc.gaps[i] = (pts.t[i + 1] - pts.t[i]) > G;
  std::size_t a = 0;
  sc.speeds.clear();
  for (std::size_t j = 0; j + 1 < n; ++j) {
    const std::size_t p = j + 1;
    const bool last = p == n - 1;
    if (sc.gaps[j]) {
      // A hole in the data discards the open candidate, however long.
      a = p;
      sc.speeds.clear();
      continue;
    }
    // Distance and duration are measured from the anchor, so a slow drift closes the candidate
    // once it is R away.
    const double d = haversine_km(pts.lat[a], pts.lon[a], pts.lat[p], pts.lon[p]);
    const double dur = pts.t[p] - pts.t[a];
    // Each entry is the average speed from the anchor to p, and 0 when no time has passed;
    // speeds[i] belongs to point a+1+i.
    sc.speeds.push_back(dur > 0.0 ? d / dur * 3600.0 : 0.0);
    const bool closes = d >= R || (prm.include_last && last);
    if (!closes) continue;
    // D is in seconds, so 20 minutes gives 1200 s; include_last lets the final candidate through
    // here, but the span >= D test below still applies.
    if (dur >= D || (prm.include_last && last)) {
      std::ptrdiff_t m = static_cast<std::ptrdiff_t>(p - a);
      double end = pts.t[p];
      double span = dur;
      if (trim) {
        std::size_t k = 0;
        bool below = false;
        // k counts the trailing entries at or above V, walking back from the newest until the
        // first slow one.
        for (std::size_t i = sc.speeds.size(); i-- > 0;) {
          if (sc.speeds[i] < V) {
            below = true;
            break;
          }
          ++k;
        }
        // With speeds 1, 1, 9, 9 and V = 5, k = 2, the stay ends at the time of p-2 and keeps m =
        // p-a-1 points (a .. p-2); when every entry is fast, nothing is trimmed.
        if (below && k > 0) {
          // The k fast entries end with the closing point, which is never a
          // stay point: keep a .. p-k, the last slow point included.
          end = pts.t[p - k];
          span = end - pts.t[a];
          m = m - static_cast<std::ptrdiff_t>(k) + 1;
        }
      }
      // Without trimming, m = p-a counts a .. p-1, so the closing point is never part of the stay.
      if (m > 0 && span >= D) {
        const auto cnt = static_cast<std::size_t>(m);
        const double la = median_of(pts.lat, a, cnt, sc.med);
        const double lo = median_of(pts.lon, a, cnt, sc.med);
        out.push_back(Stop{la, lo, pts.t[a], end});
      }
    }
    // The closing point becomes the anchor of the next candidate, with fresh speeds.
    a = p;
    sc.speeds.clear();
  }
}

void detect_stops_for_user(const PointsView& pts, const StayParams& p, StayScratch& sc, std::vector<Stop>& out) {
  // Detection runs on the de-duplicated copy held in scratch, so stay times and medians come from
  // those points.
  dedup_consecutive(pts, sc.lat, sc.lon, sc.t);
  const PointsView d{sc.lat, sc.lon, sc.t};
  detect_stops_for_user_core(d, p, sc, out);
}

std::vector<Stop> detect_stops_for_user(const PointsView& pts, const StayParams& p) {
  StayScratch sc;
  std::vector<Stop> out;
  detect_stops_for_user(pts, p, sc, out);
  return out;
}

// Columns are sized once to the total stop count, and each stop is written with its group index as
// owner; per_group is left empty.
FlatStops flatten_stops(std::vector<std::vector<Stop>>&& per_group) {
  FlatStops f;
  flatten_group_buffers(
      per_group, [&](std::size_t total) { size_columns(total, f.lat, f.lon, f.start, f.end, f.owner); },
      [&](std::size_t k, std::size_t g, std::size_t, const Stop& s) {
        f.lat[k] = s.lat;
        f.lon[k] = s.lon;
        f.start[k] = s.start;
        f.end[k] = s.end;
        f.owner[k] = g;
      });
  per_group.clear();
  return f;
}

std::vector<std::vector<Stop>> detect_stay_locations_batch_indexed_impl(const IndexedInput& in,
                                                                        const StayParams& p) {
  std::vector<std::vector<Stop>> out(in.groups());
  struct State {
    PointSequence seq;
    StayScratch sc;
  };
  for_each_group(in.groups(), [] { return State{}; }, [&](State& s, std::size_t g) {
    gather_timed_points(in.layout(), in.usable(), g, s.seq, [](std::size_t, bool) {});
    // A group with fewer than two points cannot form a stay.
    if (s.seq.size() < 2) return;
    detect_stops_for_user(s.seq.view(), p, s.sc, out[g]);
  });
  return out;
}

std::vector<std::vector<Stop>> detect_stay_locations_batch_impl(std::span<const double> lat,
                                                                std::span<const double> lon,
                                                                std::span<const double> t,
                                                                std::span<const Range> ranges, const StayParams& p) {
  std::vector<std::vector<Stop>> out(ranges.size());
  for_each_group(ranges.size(), [] { return StayScratch{}; }, [&](StayScratch& sc, std::size_t k) {
    const auto [s, e] = ranges[k];
    // Empty or reversed ranges leave their group's list empty.
    if (s >= e) return;
    const std::size_t m = e - s;
    detect_stops_for_user(PointsView{lat.subspan(s, m), lon.subspan(s, m), t.subspan(s, m)}, p, sc, out[k]);
  });
  return out;
}

}  // namespace trakelo
