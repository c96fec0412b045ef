// Divergences between two one-dimensional distributions: the Wasserstein-1
// distance of two empirical samples, and the Kullback-Leibler and
// Jensen-Shannon divergences of two histograms (natural logarithms).
#pragma once

#include <span>

#include "utils/result.h"

namespace trakelo {

// Samples in any order; both must be non-empty. A NaN gives NaN.
Result<double> empirical_wasserstein_1d(std::span<const double> a, std::span<const double> b);

// KL(a || b) of two unnormalised histograms of equal length.
Result<double> kullback_leibler_divergence(std::span<const double> a, std::span<const double> b);

// JS(a, b) in nats (no square root); non-finite values count as 0.
Result<double> jensen_shannon_divergence(std::span<const double> a, std::span<const double> b);

}  // namespace trakelo
