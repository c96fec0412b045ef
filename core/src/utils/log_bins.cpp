#include "utils/log_bins.h"

#include <cmath>

namespace trakelo {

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
    while (k > 0 && x < edge(k)) --k;
    while (k + 1 < n_bins && x >= edge(k + 1)) ++k;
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
