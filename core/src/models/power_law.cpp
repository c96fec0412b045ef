#include "models/power_law.h"

#include <cmath>

#include "models/messages.h"
#include "utils/memory_fit.h"
#include "utils/random.h"

namespace trakelo {

Result<std::vector<double>> truncated_power_law_samples(double xmin, double alpha, double lambda, std::uint64_t n,
                                                        std::uint64_t seed) {
  if (!(xmin > 0.0) || !std::isfinite(xmin)) return fail(msg::kXminNotPositive);
  if (!std::isfinite(alpha)) return fail(msg::kAlphaNotFinite);
  // The longest excursion, -ln(2^-52) / lambda (about 36.04 / lambda), must
  // stay finite, or a draw would be infinite or never accepted.
  if (!(lambda > 0.0) || !std::isfinite(lambda) || !std::isfinite(xmin + 37.0 * (1.0 / lambda)))
    return fail(msg::kLambdaNotPositive);
  // The caller turns each sample into a Python float as well.
  require_fits_in_memory(n, 4 * sizeof(double));
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(n));
  rng::Xoshiro256pp stream(seed);
  for (std::uint64_t k = 0; k < n; ++k) samples.push_back(rng::truncated_power_law_draw(stream, xmin, alpha, lambda));
  return samples;
}

}  // namespace trakelo
