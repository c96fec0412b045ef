/*
 * Fits p(x) = C (x0 + x)^-alpha exp(-x / cutoff) to the positive finite values: it sorts them,
 * builds a log-binned density histogram between the smallest (floored at 1e-9) and the largest,
 * keeps the bins of positive width and takes the log of their densities. A coarse grid of x0,
 * alpha and cutoff is searched, then a finer grid around the coarse winner. At each grid point ln
 * C is fitted in closed form, and the point with the smallest sum of squared log residuals wins.
 * The x0 values are searched in parallel, each with its own best record and scratch, and the
 * per-x0 winners are merged in x0 order, so the result does not depend on the thread count.
 */
#include "measures/fitting/powerlaw.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "measures/fitting/messages.h"
#include "utils/log_bins.h"
#include "utils/parallel.h"

namespace trakelo {

namespace {

struct FitRecord {
  // Starts at infinity so that the first finite sum of squares replaces the default parameters.
  double sse = std::numeric_limits<double>::infinity();
  double c = 1.0, x0 = 1.0, alpha = 1.5, cutoff = 100.0;
};

struct Grid {
  std::vector<double> x0, alpha, cutoff;
};

// Logarithmic grid of `count` values from l to h (count >= 2).
std::vector<double> log_grid(double l, double h, std::size_t count) {
  // Even steps in log space; for example l = 1, h = 100 and count = 3 give 1, 10, 100.
  const double ll = std::log(l), d = std::log(h) - ll;
  std::vector<double> out(count);
  for (std::size_t k = 0; k < count; ++k)
    out[k] = std::exp(ll + (d * static_cast<double>(k)) / static_cast<double>(count - 1));
  return out;
}

// Least squares of the log model over the bins, ln C fitted in closed form
// (the kernels build for the baseline target: no fused multiply-add).
void evaluate(std::span<const double> centres, std::span<const double> y, double x0, double alpha, double cutoff,
              std::vector<double>& g, FitRecord& best) {
  const std::size_t n = centres.size();
  double sum = 0;
  for (std::size_t j = 0; j < n; ++j) {
    g[j] = std::log(x0 + centres[j]) * (-alpha) - centres[j] / cutoff;
    sum += y[j] - g[j];
  }
  // The ln C that minimises the sum of (y - ln C - g)^2 is the mean of y - g.
  const double ln_c = sum / static_cast<double>(n);
  double sse = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const double r = y[j] - (ln_c + g[j]);
    sse += r * r;
  }
  // Strictly smaller wins, so ties keep the earlier (alpha, cutoff) in grid order.
  if (sse < best.sse) best = {sse, std::exp(ln_c), x0, alpha, cutoff};
}

FitRecord grid_search(std::span<const double> centres, std::span<const double> y, const Grid& grid) {
  std::vector<FitRecord> per_x0(grid.x0.size());
  parallel_each(grid.x0.size(), [&](std::size_t i) {
    std::vector<double> g(centres.size());
    FitRecord best;
    for (double alpha : grid.alpha)
      for (double cutoff : grid.cutoff) evaluate(centres, y, grid.x0[i], alpha, cutoff, g, best);
    per_x0[i] = best;
  });
  // Strictly smaller wins, so ties keep the earlier x0.
  FitRecord best;
  for (const FitRecord& r : per_x0)
    if (r.sse < best.sse) best = r;
  return best;
}

}  // namespace

Result<PowerLawFit> fit_truncated_powerlaw_impl(std::span<const double> values, std::uint64_t n_bins) {
  std::vector<double> sample;
  for (double v : values)
    if (v > 0 && v < std::numeric_limits<double>::infinity()) sample.push_back(v);
  const std::size_t q = sample.size();
  if (q < 2) return fail(msg::kFitTwoValues);
  std::sort(sample.begin(), sample.end());
  const double lo = std::max(sample.front(), 1e-9), hi = sample.back();
  if (!(hi > lo)) return fail(msg::kFitZeroRange);
  // The bin count is min(q, n_bins), raised to at least 2; for example 5 values with n_bins = 20
  // give 5 bins, and n_bins = 0 gives 2.
  const std::uint64_t m = std::max<std::uint64_t>(std::min<std::uint64_t>(q, n_bins), 2);

  PowerLawFit out;
  const LogBins bins = log_bins(sample, lo, hi, m);
  for (std::size_t k = 0; k < bins.centres.size(); ++k) {
    const double width = bins.upper[k] - bins.lower[k];
    if (!(width > 0)) continue;
    out.centres.push_back(bins.centres[k]);
    out.densities.push_back(static_cast<double>(bins.counts[k]) / (width * static_cast<double>(q)));
  }
  if (out.centres.size() < 2) return fail(msg::kFitTwoBins);
  std::vector<double> y(out.densities.size());
  for (std::size_t j = 0; j < y.size(); ++j) y[j] = std::log(out.densities[j]);

  const double vmax = hi;
  Grid stage1;
  constexpr double kLn001 = -4.605170185988091;
  const double z = std::log(std::max(vmax, 1.0)) - kLn001;
  // Ten x0 values, log-spaced from 0.01 (kLn001 is ln 0.01) to max(vmax, 1).
  for (int k = 0; k < 10; ++k) stage1.x0.push_back(std::exp((z * k) / 9 + kLn001));
  // Sixteen alpha values in even steps from 0.2 to 4.0.
  for (int k = 0; k < 16; ++k) stage1.alpha.push_back(0.2 + (k * 3.8) / 15);
  const double kc = std::log(std::max(20 * vmax, 10.0));
  // Fourteen cutoffs, log-spaced from 1 to max(20 vmax, 10); for example vmax = 50 gives a top
  // cutoff of 1000.
  for (int k = 0; k < 14; ++k) stage1.cutoff.push_back(std::exp((kc * k) / 13));
  const FitRecord s1 = grid_search(out.centres, y, stage1);

  Grid stage2;
  // Stage 2 spans a factor of 3 either side of the stage-1 x0 and cutoff, with floors of 0.001 and
  // 0.1. An upper end of at least 1.01 times the lower keeps each log grid of positive width.
  const double xl = std::max(s1.x0 / 3, 0.001), xh = std::max(3 * s1.x0, 1.01 * xl);
  stage2.x0 = log_grid(xl, xh, 12);
  // Alpha spans ±0.6 around the stage-1 value, with the lower end floored at 0.01; for example
  // alpha 0.3 gives 0.01 to 0.9.
  const double s = std::max(s1.alpha - 0.6, 0.01), w = (s1.alpha + 0.6) - s;
  for (int k = 0; k < 14; ++k) stage2.alpha.push_back(s + (k * w) / 13);
  const double cl = std::max(s1.cutoff / 3, 0.1), ch = std::max(3 * s1.cutoff, 1.01 * cl);
  stage2.cutoff = log_grid(cl, ch, 12);
  const FitRecord s2 = grid_search(out.centres, y, stage2);
  out.c = s2.c;
  out.x0 = s2.x0;
  out.alpha = s2.alpha;
  out.cutoff = s2.cutoff;
  return out;
}

}  // namespace trakelo
