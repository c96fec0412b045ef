/*
 * Checks the truncated power-law parameters, then draws n samples one after another from a single
 * stream seeded with seed, so the same arguments always give the same list.
 */
#include "models/power_law.h"

#include <cmath>

#include "models/agents.h"
#include "models/messages.h"
#include "utils/memory_fit.h"
#include "utils/random.h"

namespace trakelo {

Result<std::vector<double>> truncated_power_law_samples(double xmin, double alpha, double lambda, std::uint64_t n,
                                                        std::uint64_t seed) {
  if (Status s = check_power_law_domain(xmin, alpha, lambda, msg::kAlphaNotFinite, msg::kLambdaNotPositive); !s)
    return fail(s.error());
  // The caller turns each sample into a Python float as well.
  require_fits_in_memory(n, 4 * sizeof(double));
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(n));
  rng::Xoshiro256pp stream(seed);
  const rng::TruncatedPowerLaw law(xmin, alpha, lambda);
  // Samples keep the order in which the stream produced them.
  for (std::uint64_t k = 0; k < n; ++k) samples.push_back(law.draw(stream));
  return samples;
}

}  // namespace trakelo
