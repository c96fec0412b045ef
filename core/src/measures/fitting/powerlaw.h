// Truncated power-law fit p(x) = C (x0 + x)^-alpha exp(-x / cutoff) by a
// two-stage grid search on the log of a log-binned density histogram.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "utils/result.h"

namespace trakelo {

struct PowerLawFit {
  double c = 1.0, x0 = 1.0, alpha = 1.5, cutoff = 100.0;
  std::vector<double> centres;    // occupied bins, ascending
  std::vector<double> densities;  // count / (bin width * number of values)
};

// Only the positive finite values take part.
Result<PowerLawFit> fit_truncated_powerlaw_impl(std::span<const double> values, std::uint64_t n_bins);

}  // namespace trakelo
