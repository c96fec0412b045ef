#include "utils/log_bins.h"

#include <cmath>

namespace trakelo {

namespace {

// From a guess k, the bin the walk "down while x < edge(k), up while x >=
// edge(k + 1)" ends in, found by doubling steps and bisection so that a poor
// guess (a huge bin count, where neighbouring edges round alike) costs
// O(log n_bins) edges rather than one per bin passed. `at_or_above(j)` is
// x >= edge(j); edge(0) <= x.
template <class AtOrAbove>
std::uint64_t settle_bin(std::uint64_t k, std::uint64_t n_bins, AtOrAbove at_or_above) {
  // good: a bin whose lower edge is <= x; bad: one past the search (an edge
  // above x, or n_bins).
  std::uint64_t good, bad;
  if (k > 0 && !at_or_above(k)) {
    bad = k;
    std::uint64_t step = 1;
    for (;;) {
      const std::uint64_t j = bad > step ? bad - step : 0;
      if (j == 0 || at_or_above(j)) {
        good = j;
        break;
      }
      bad = j;
      step *= 2;
    }
  } else {
    good = k;
    bad = n_bins;
    std::uint64_t step = 1;
    while (n_bins - good > step) {
      const std::uint64_t j = good + step;
      if (!at_or_above(j)) {
        bad = j;
        break;
      }
      good = j;
      step *= 2;
    }
  }
  while (bad - good > 1) {
    const std::uint64_t mid = good + (bad - good) / 2;
    if (at_or_above(mid)) good = mid;
    else bad = mid;
  }
  return good;
}

}  // namespace

LogBins log_bins(std::span<const double> sorted_x, double xmin, double xmax, std::uint64_t n_bins) {
  LogBins out;
  const std::size_t q = sorted_x.size();
  if (q == 0 || n_bins == 0) return out;
  const double a = std::log10(xmin), span = std::log10(xmax) - a;
  const double n = static_cast<double>(n_bins);
  auto edge = [&](std::uint64_t k) {
    if (k == 0) return xmin;
    if (k == n_bins) return xmax;
    return std::pow(10.0, a + (static_cast<double>(k) * span) / n);
  };
  std::size_t i = 0;
  while (i < q) {
    const double x = sorted_x[i];
    // A first guess from the logarithm, then the edges decide.
    double guess = std::floor((std::log10(x) - a) / span * n);
    std::uint64_t k = !(guess > 0) ? 0 : guess >= n ? n_bins - 1 : static_cast<std::uint64_t>(guess);
    k = settle_bin(k, n_bins, [&](std::uint64_t j) { return x >= edge(j); });
    const double lo = edge(k), hi = edge(k + 1);
    const bool last = k + 1 == n_bins;
    std::size_t j = i;
    while (j < q && sorted_x[j] >= lo && (sorted_x[j] < hi || (last && sorted_x[j] <= hi))) ++j;
    if (j == i) {  // lost between edges through rounding
      ++i;
      continue;
    }
    out.centres.push_back(std::sqrt(lo * hi));
    out.lower.push_back(lo);
    out.upper.push_back(hi);
    out.first.push_back(i);
    out.counts.push_back(j - i);
    i = j;
  }
  return out;
}

}  // namespace trakelo
