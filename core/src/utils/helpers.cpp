/*
 * Holds two column helpers: a parallel scan that tells whether every value is finite, and a median
 * that reorders its slice in place.
 */
#include "utils/helpers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "utils/parallel.h"

namespace trakelo {

bool all_finite(std::span<const double> values) {
  constexpr std::uint64_t kMaxFiniteBits = 0x7FEFFFFFFFFFFFFFULL;
  return parallel_all_chunks(values.size(), 8192, [&](std::size_t b, std::size_t e) {
    std::uint64_t bad = 0;
    for (std::size_t i = b; i < e; ++i) {
      std::uint64_t bits;
      std::memcpy(&bits, &values[i], sizeof bits);
      // With the sign bit cleared, only infinity or NaN lies above the largest finite pattern.
      bad |= static_cast<std::uint64_t>((bits & 0x7FFFFFFFFFFFFFFFULL) > kMaxFiniteBits);
    }
    return bad == 0;
  });
}

double median_slice_in_place(std::span<double> values) {
  const std::size_t n = values.size();
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  for (double v : values)
    if (std::isnan(v)) return std::numeric_limits<double>::quiet_NaN();
  const std::size_t k = n / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end(), total_less);
  const double mid = values[k];
  if (n % 2 == 1) return mid;
  double m = -std::numeric_limits<double>::infinity();
  // Elements before k are no greater than mid, so their maximum is the lower middle: {4, 1, 3, 2}
  // gives mid 3, m 2, median 2.5.
  for (std::size_t i = 0; i < k; ++i) m = std::fmax(m, values[i]);
  return (m + mid) * 0.5;
}

}  // namespace trakelo
