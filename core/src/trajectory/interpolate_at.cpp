/*
 * Answers each group's position at every query time. The two entry points validate their layout
 * and give query_groups a callback that yields group g's points, gathered into per-task scratch
 * for the indexed layout or taken as a direct view for the presorted one. query_groups sizes one
 * flat answer block and runs query_user_slice on each group in parallel, and each group writes
 * only its own Q-entry slice.
 */
#include "trajectory/interpolate_at.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "utils/helpers.h"
#include "utils/memory_fit.h"
#include "utils/parallel.h"

namespace trakelo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// G * Q answers, each group's written by its own task at g * Q.
template <class GroupPoints>
QueryAnswers query_groups(std::size_t groups, std::span<const double> queries, QueryMethod method,
                          GroupPoints&& points) {
  const std::size_t q = queries.size();
  std::size_t total = 0;
  // If G * Q overflows size_t, that is reported as an allocation failure. Each answer needs two
  // doubles and a flag byte, so 17 bytes per answer are checked against memory.
  if (!checked_mul(groups, q, total)) throw std::bad_alloc();
  require_fits_in_memory(total, 2 * sizeof(double) + 1);
  QueryAnswers out;
  out.lat.resize(total);
  out.lon.resize(total);
  out.found.resize(total);
  if (total == 0) return out;
  // Groups write disjoint slices, so tasks need no locking: with 4 queries, group 2 fills entries
  // 8..11. Each task reuses one PointSequence as gather scratch.
  parallel_ranges(groups, 1, [&](std::size_t b, std::size_t e) {
    PointSequence seq;
    for (std::size_t g = b; g < e; ++g)
      query_user_slice(points(g, seq), queries, method, std::span(out.lat).subspan(g * q, q),
                       std::span(out.lon).subspan(g * q, q), std::span(out.found).subspan(g * q, q));
  });
  return out;
}

}  // namespace

void query_user_slice(const PointsView& pts, std::span<const double> queries, QueryMethod method,
                      std::span<double> lat, std::span<double> lon, std::span<std::uint8_t> found) {
  const std::size_t n = pts.size();
  for (std::size_t k = 0; k < queries.size(); ++k) {
    // Every answer starts as not found with NaN coordinates, so each early continue leaves it that
    // way.
    lat[k] = kNaN;
    lon[k] = kNaN;
    found[k] = 0;
    const double x = queries[k];
    // A NaN query is never found; a NaN bound (a missing time in the
    // presorted form) refuses nothing.
    if (n == 0 || std::isnan(x) || x < pts.t[0] || x > pts.t[n - 1]) continue;
    // h is the first point later than x. With times 0, 10, 20 and x = 15, h = 2 and f = 0.5
    // between points 1 and 2. An x equal to the last time gives h = n, which the last point
    // answers.
    const std::size_t h = static_cast<std::size_t>(std::upper_bound(pts.t.begin(), pts.t.end(), x) - pts.t.begin());
    std::size_t pick = n - 1;
    if (h == 0) {
      // Only unordered or missing times leave a query inside the bounds
      // below every point: the first point answers.
      pick = 0;
    } else if (h < n) {
      const std::size_t lo = h - 1;
      const double t_lo = pts.t[lo], t_hi = pts.t[h];
      if (method == QueryMethod::Nearest) {
        // A query exactly midway between the two points goes to the earlier one.
        pick = std::fabs(x - t_lo) <= std::fabs(t_hi - x) ? lo : h;
      } else if (t_hi > t_lo) {
        const double f = (x - t_lo) / (t_hi - t_lo);
        lat[k] = pts.lat[lo] + f * (pts.lat[h] - pts.lat[lo]);
        lon[k] = pts.lon[lo] + f * (pts.lon[h] - pts.lon[lo]);
        found[k] = 1;
        continue;
      } else {
        pick = lo;
      }
    }
    lat[k] = pts.lat[pick];
    lon[k] = pts.lon[pick];
    found[k] = 1;
  }
}

Result<QueryAnswers> interpolate_at_indexed_impl(const IndexedInput& in, std::span<const double> queries,
                                                 QueryMethod method) {
  if (Status st = validate_timed_indexed(in); !st) return fail(st.error());
  // Indexed groups keep only their usable rows, gathered into the task's scratch before querying.
  return query_groups(in.groups(), queries, method,
                      [&](std::size_t g, PointSequence& seq) { return indexed_group(in, g, seq); });
}

Result<QueryAnswers> interpolate_at_presorted_impl(const PresortedInput& in, std::span<const double> queries,
                                                   QueryMethod method) {
  if (Status st = validate_timed_presorted(in.latitudes, in.longitudes, in.times, in.ends); !st)
    return fail(st.error());
  return query_groups(in.groups(), queries, method, [&](std::size_t g, PointSequence&) { return in.group(g); });
}

}  // namespace trakelo
