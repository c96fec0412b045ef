/*
 * Implements the four outlier rules over one user's time-ordered points and adapts them to the
 * per-row layouts. outlier_user_slice sets every flag to 1 and then dispatches on the method. Each
 * rule either clears the flags it rejects, or clears them all and sets the survivors. Greedy,
 * smart_greedy and zheng rely on is_consistent_pair, while hampel compares step speeds within a
 * sliding window.
 */
#include "preprocessing/outliers/outliers.h"

#include <algorithm>
#include <cmath>

#include "utils/haversine.h"
#include "utils/helpers.h"

namespace trakelo {

bool is_consistent_pair(std::span<const double> lat, std::span<const double> lon, std::span<const double> t,
                        std::size_t i, std::size_t j, double max_speed_kmh) {
  const double dt = t[j] - t[i];
  // A time difference that is NaN or does not rise fails the test, so two points with the same
  // timestamp are never consistent. The factor 3600 turns km per second into km/h.
  if (!(dt > 0.0)) return false;
  return (haversine_km(lat[i], lon[i], lat[j], lon[j]) / dt) * 3600.0 <= max_speed_kmh;
}

namespace {

void hampel(const PointsView& p, const OutlierSettings& s, std::vector<std::uint8_t>& keep) {
  const std::size_t n = p.size();
  const std::uint64_t h = s.window_size / 2;
  // The window is sized only when the group can hold it.
  if (h == 0 || n < 2 * h + 1) return;
  std::vector<double> v(n, 0.0);
  for (std::size_t i = 1; i < n; ++i) {
    const double dt = p.t[i] - p.t[i - 1];
    // v[0], and any step whose time does not rise, stays at 0 km/h.
    if (dt > 0.0) v[i] = (haversine_km(p.lat[i - 1], p.lon[i - 1], p.lat[i], p.lon[i]) / dt) * 3600.0;
  }
  const std::size_t w = static_cast<std::size_t>(2 * h + 1);
  const auto mid = static_cast<std::ptrdiff_t>(h);
  const double scale = s.n_sigma * 1.4826;
  std::vector<double> win(w);
  for (std::size_t i = h; i + h < n; ++i) {
    std::copy(v.begin() + static_cast<std::ptrdiff_t>(i - h), v.begin() + static_cast<std::ptrdiff_t>(i + h + 1),
              win.begin());
    // The element at the middle position under the total order is the same
    // whether the window is fully sorted or only partitioned.
    std::nth_element(win.begin(), win.begin() + mid, win.end(), total_less);
    const double m = win[h];
    for (double& x : win) x = std::fabs(x - m);
    std::nth_element(win.begin(), win.begin() + mid, win.end(), total_less);
    const double mad = win[h];
    // When mad is 0, as when most of the window shares one speed, any speed that differs from the
    // median drops the point.
    if (std::fabs(v[i] - m) > scale * mad) keep[i] = 0;
  }
}

void greedy(const PointsView& p, const OutlierSettings& s, std::vector<std::uint8_t>& keep) {
  for (std::size_t i = 1; i < p.size(); ++i)
    keep[i] = is_consistent_pair(p.lat, p.lon, p.t, i - 1, i, s.max_speed_kmh) ? 1 : 0;
}

void smart_greedy(const PointsView& p, const OutlierSettings& s, std::vector<std::uint8_t>& keep) {
  const std::size_t n = p.size();
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Chain {
    std::size_t end;
    std::size_t count;
  };
  std::vector<Chain> chains, next;
  std::vector<std::size_t> pred(n, kNone);
  std::vector<std::uint8_t> marked;
  std::fill(keep.begin(), keep.end(), std::uint8_t{0});
  for (std::size_t k = 0; k < n; ++k) {
    marked.assign(chains.size(), 0);
    std::size_t winner = kNone;
    for (std::size_t c = 0; c < chains.size(); ++c) {
      // Among the chains whose last point reaches k consistently, the longest wins, and the
      // earliest wins a tie.
      if (!is_consistent_pair(p.lat, p.lon, p.t, chains[c].end, k, s.max_speed_kmh)) continue;
      marked[c] = 1;
      if (winner == kNone || chains[c].count > chains[winner].count) winner = c;
    }
    std::size_t count = 1;
    if (winner != kNone) {
      pred[k] = chains[winner].end;
      count = chains[winner].count + 1;
      next.clear();
      // Every chain that k extends is retired, not only the winner; the new chain is longer than
      // each of them.
      for (std::size_t c = 0; c < chains.size(); ++c)
        if (!marked[c]) next.push_back(chains[c]);
      chains.swap(next);
    }
    chains.push_back({k, count});
  }
  if (chains.empty()) return;
  std::size_t best = 0;
  for (std::size_t c = 1; c < chains.size(); ++c)
    if (chains[c].count >= chains[best].count) best = c;
  for (std::size_t i = chains[best].end; i != kNone; i = pred[i]) keep[i] = 1;
}

void zheng(const PointsView& p, const OutlierSettings& s, std::vector<std::uint8_t>& keep) {
  const std::size_t n = p.size();
  if (n == 1) return;  // a lone point is kept
  std::fill(keep.begin(), keep.end(), std::uint8_t{0});
  std::size_t start = 0;
  for (std::size_t i = 1; i <= n; ++i) {
    // A piece ends at each inconsistent neighbour pair and once more at i == n. With min_seg_size
    // 1, a one-point piece is dropped and a two-point piece is kept.
    if (i < n && is_consistent_pair(p.lat, p.lon, p.t, i - 1, i, s.max_speed_kmh)) continue;
    if (i - start > s.min_seg_size) std::fill(keep.begin() + static_cast<std::ptrdiff_t>(start),
                                              keep.begin() + static_cast<std::ptrdiff_t>(i), std::uint8_t{1});
    start = i;
  }
}

struct OutlierKernel {
  const OutlierSettings* s;
  void operator()(const PointsView& pts, std::span<std::uint8_t> out) {
    // The kernel holds only a pointer to the settings, so the settings must outlive the per-row
    // call.
    std::vector<std::uint8_t> keep = outlier_user_slice(pts, *s);
    std::copy(keep.begin(), keep.end(), out.begin());
  }
};

}  // namespace

std::vector<std::uint8_t> outlier_user_slice(const PointsView& pts, const OutlierSettings& s) {
  std::vector<std::uint8_t> keep(pts.size(), 1);
  if (pts.empty()) return keep;
  switch (s.method) {
    case OutlierMethod::Hampel: hampel(pts, s, keep); break;
    case OutlierMethod::Greedy: greedy(pts, s, keep); break;
    case OutlierMethod::SmartGreedy: smart_greedy(pts, s, keep); break;
    case OutlierMethod::Zheng: zheng(pts, s, keep); break;
  }
  return keep;
}

std::vector<std::uint8_t> outlier_trajectory_indexed_impl(const IndexedInput& in, const OutlierSettings& s) {
  return indexed_per_row<std::uint8_t>(in, 1, 0, [&] { return OutlierKernel{&s}; });
}

std::vector<std::uint8_t> outlier_trajectory_impl(std::size_t n, std::span<const double> lat,
                                                  std::span<const double> lon, std::span<const double> t,
                                                  std::span<const Range> ranges, const OutlierSettings& s) {
  return presorted_per_row<std::uint8_t>(n, lat, lon, t, ranges, std::uint8_t{1},
                                         [&] { return OutlierKernel{&s}; });
}

}  // namespace trakelo
