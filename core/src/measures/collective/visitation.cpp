/*
 * Three independent entry points over equal-length column spans. The first computes per-row
 * haversine distances in parallel chunks. The second builds the visitation-law curve: it snaps
 * each positive distance to a ring centre, counts distinct users per (location, ring, frequency)
 * group after one sort, turns the counts into densities per ring area and averages them in log
 * bins of centre times frequency. The third makes per (user, cell) records: records are collected
 * per chunk in parallel, merged, sorted, then scanned in runs. Each function checks its lengths
 * before any work and fails with a message.
 */
#include "measures/collective/visitation.h"

#include <oneapi/tbb/parallel_sort.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <tuple>

#include "measures/collective/messages.h"
#include "utils/haversine.h"
#include "utils/log_bins.h"
#include "utils/helpers.h"
#include "utils/parallel.h"

namespace trakelo {

namespace {

// 2π, the circumference factor of a ring's area in the density denominator.
constexpr double kTwoPi = 6.283185307179586;
// Rows per parallel task; `parts` below holds one vector per chunk index of this size.
constexpr std::size_t kRowChunk = 1 << 14;
// floor_div of a timestamp by this gives its day number counted from the epoch.
constexpr std::int64_t kMsPerDay = 86'400'000;


// One grouped row of the law: location, ring centre and frequency as exact
// bits, then the user.
struct LawRow {
  std::uint32_t location;
  // Stored as bits so grouping compares exact values; c and f are always positive here, so no
  // signed zero can split a group.
  std::uint64_t centre_bits;
  std::uint64_t f_bits;
  std::uint32_t user;
  // Sorting on this key puts each group's rows together with equal users adjacent, so distinct
  // users are counted by comparing neighbours.
  auto key() const { return std::tie(location, centre_bits, f_bits, user); }
};

// One group's centre × frequency (x) and density, the unit that gets binned.
struct Point {
  double x, density;
};

}  // namespace

Result<std::vector<double>> visitation_distances_km(std::span<const double> home_latitudes,
                                                    std::span<const double> home_longitudes,
                                                    std::span<const double> location_latitudes,
                                                    std::span<const double> location_longitudes) {
  // Together these three checks make all four spans one length, so each chunk can take the same
  // subspan of each.
  if (home_latitudes.size() != home_longitudes.size()) return fail(msg::kHomeLengths);
  if (location_latitudes.size() != location_longitudes.size()) return fail(msg::kLocationLengths);
  if (home_latitudes.size() != location_latitudes.size()) return fail(msg::kHomeLocationLengths);
  std::vector<double> out(home_latitudes.size());
  // Each chunk writes only its own slice of `out`, so tasks share no written data.
  parallel_chunks(out.size(), kRowChunk, [&](std::size_t, std::size_t b, std::size_t e) {
    haversine_km_into(home_latitudes.subspan(b, e - b), home_longitudes.subspan(b, e - b),
                      location_latitudes.subspan(b, e - b), location_longitudes.subspan(b, e - b),
                      std::span<double>(out).subspan(b, e - b));
  });
  return out;
}

Result<VisitationLaw> bin_visitation_law_impl(std::span<const std::uint32_t> user_codes,
                                              std::span<const std::uint32_t> location_codes,
                                              std::span<const double> r_km, std::span<const double> f,
                                              std::uint64_t n_bins, double w) {
  // Written as a negation so a NaN width is refused too.
  if (!(w > 0)) return fail(msg::kBinWidthPositive);
  if (n_bins == 0) return fail(msg::kNBinsPositive);
  const std::size_t n = user_codes.size();
  if (location_codes.size() != n || r_km.size() != n || f.size() != n) return fail(msg::kVisitationLawLengths);

  // Each value is read once, into the grouped rows.
  const double h = w * 0.5;
  std::vector<LawRow> rows;
  for (std::size_t i = 0; i < n; ++i) {
    const double r = r_km[i], fi = f[i];
    // Rows with a non-finite or non-positive distance or frequency are dropped and never counted.
    if (!(std::isfinite(r) && r > 0 && std::isfinite(fi) && fi > 0)) continue;
    // Midpoint of the width-w interval holding r: w=2, r=5.3 gives floor(2.65)=2, c = 1 + 4 = 5.
    const double c = h + w * std::floor(r / w);
    rows.push_back({location_codes[i], std::bit_cast<std::uint64_t>(c), std::bit_cast<std::uint64_t>(fi), user_codes[i]});
  }
  std::sort(rows.begin(), rows.end(), [](const LawRow& x, const LawRow& y) { return x.key() < y.key(); });

  std::vector<Point> points;
  for (std::size_t i = 0; i < rows.size();) {
    std::size_t j = i;
    double m = 0;
    // A group is the run sharing location, centre and frequency bits; user is left out of the
    // match.
    for (; j < rows.size() && rows[j].location == rows[i].location && rows[j].centre_bits == rows[i].centre_bits &&
           rows[j].f_bits == rows[i].f_bits;
         ++j)
      if (j == i || rows[j].user != rows[j - 1].user) m += 1;
    const double c = std::bit_cast<double>(rows[i].centre_bits), fi = std::bit_cast<double>(rows[i].f_bits);
    // Ring area as width times circumference: w=2, c=5 gives 2·31.42 ≈ 62.83.
    const double den = w * (c * kTwoPi);
    const double x = c * fi;
    const double density = m / den;
    // c * f can overflow although both are finite: such a point has no bin.
    if (den > 0 && x > 0 && std::isfinite(x) && density > 0) points.push_back({x, density});
    i = j;
  }
  VisitationLaw out;
  if (points.empty()) return out;
  // Equal x values end up consecutive, and the density order among them fixes the summation order
  // below.
  std::stable_sort(points.begin(), points.end(), [](const Point& p, const Point& q) {
    return p.x < q.x || (p.x == q.x && p.density < q.density);
  });
  // Every point shares one x, so log bins would span nothing; one centre with the plain mean
  // density is returned.
  if (points.front().x == points.back().x) {
    double sum = 0;
    for (const Point& p : points) sum += p.density;
    out.centres.push_back(points.front().x);
    out.densities.push_back(sum / static_cast<double>(points.size()));
    return out;
  }
  std::vector<double> xs(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) xs[i] = points[i].x;
  // After the sort, the front and back x are the minimum and maximum.
  const LogBins bins = log_bins(xs, xs.front(), xs.back(), n_bins);
  // Members of a bin are consecutive in sorted order; their densities are
  // summed in that order.
  for (std::size_t k = 0; k < bins.centres.size(); ++k) {
    double sum = 0;
    for (std::size_t m = 0; m < bins.counts[k]; ++m) sum += points[bins.first[k] + m].density;
    out.centres.push_back(bins.centres[k]);
    out.densities.push_back(sum / static_cast<double>(bins.counts[k]));
  }
  return out;
}

Result<VisitationCells> aggregate_visitation_cells_impl(std::span<const std::uint32_t> user_codes,
                                                        std::span<const std::uint64_t> cells,
                                                        std::span<const std::int64_t> timestamps_ms,
                                                        std::span<const double> lats, std::span<const double> lngs) {
  const std::size_t n = user_codes.size();
  if (cells.size() != n || timestamps_ms.size() != n || lats.size() != n || lngs.size() != n)
    return fail(msg::kVisitationCellLengths);

  // One record per valid row, each input read once; sorting by (user, cell,
  // day, row) puts a key's rows together with its days grouped.
  struct Rec {
    std::uint32_t user;
    std::uint64_t cell;
    std::int64_t day;
    std::uint64_t row;
    double lat, lng;
  };
  // One vector per chunk, so parallel tasks append without sharing a vector; they are joined in
  // chunk order below.
  std::vector<std::vector<Rec>> parts(ceil_div(n, kRowChunk));
  parallel_chunks(n, kRowChunk, [&](std::size_t c, std::size_t b, std::size_t e) {
    auto& out = parts[c];
    for (std::size_t i = b; i < e; ++i) {
      const double la = lats[i], lo = lngs[i];
      // Rows with a non-finite coordinate get no record and count toward neither rows nor days.
      if (!std::isfinite(la) || !std::isfinite(lo)) continue;
      // `row` keeps the input index so the first row of each key can be found after sorting.
      out.push_back({user_codes[i], cells[i], floor_div(timestamps_ms[i], kMsPerDay), i, la, lo});
    }
  });
  std::vector<Rec> recs;
  std::size_t total = 0;
  for (const auto& p : parts) total += p.size();
  recs.reserve(total);
  for (auto& p : parts) {
    recs.insert(recs.end(), p.begin(), p.end());
    // Each part's storage is released once copied, rather than all parts being kept until the end.
    std::vector<Rec>().swap(p);
  }
  // Row indices are unique, so the key is a total order and the result does not depend on how the
  // parallel sort splits work.
  oneapi::tbb::parallel_sort(recs.begin(), recs.end(), [](const Rec& x, const Rec& y) {
    return std::tie(x.user, x.cell, x.day, x.row) < std::tie(y.user, y.cell, y.day, y.row);
  });

  VisitationCells out;
  for (std::size_t i = 0; i < recs.size();) {
    std::size_t j = i;
    std::uint64_t days = 0;
    const Rec* first = &recs[i];
    // A run is one user and cell; its days are ascending, so a day counts only when it differs
    // from the previous one: days 10, 10, 11 give 2.
    for (; j < recs.size() && recs[j].user == recs[i].user && recs[j].cell == recs[i].cell; ++j) {
      if (j == i || recs[j].day != recs[j - 1].day) ++days;
      // Records are ordered by day before row, so the lowest row index need not be the run's first
      // record; it is searched for.
      if (recs[j].row < first->row) first = &recs[j];
    }
    out.users.push_back(recs[i].user);
    out.cells.push_back(recs[i].cell);
    // j - i is the number of rows with finite coordinates for this key.
    out.rows.push_back(j - i);
    out.days.push_back(static_cast<double>(days));
    out.first_lat.push_back(first->lat);
    out.first_lng.push_back(first->lng);
    i = j;
  }
  return out;
}

}  // namespace trakelo
