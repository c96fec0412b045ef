// Logarithmic histogram bins shared by the visitation law and the power-law
// fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace trakelo {

// The occupied bins of `n_bins` logarithmic bins from `lo` to `hi` (0 < lo
// < hi) over `sorted_x` (ascending, none above hi): bin k holds lo_k <= x <
// hi_k, the last bin also x = hi. The first edge is exactly lo and the last
// exactly hi, so no value is lost to rounding at either end; values below lo
// fall in no bin. Memory follows the values, not the bin count.
struct LogBins {
  std::vector<double> centres;  // sqrt(lower * upper)
  std::vector<double> lower, upper;
  std::vector<std::size_t> first;  // position of the bin's first member
  std::vector<std::size_t> counts;
};
LogBins log_bins(std::span<const double> sorted_x, double lo, double hi, std::uint64_t n_bins);

}  // namespace trakelo
