// Samples of the truncated power law (the agents' waiting-time law).
#pragma once

#include <cstdint>
#include <vector>

#include "utils/result.h"

namespace trakelo {

// n accepted draws of the truncated power law with exponent `alpha` and
// rate `lambda` above `xmin`, from one stream seeded with `seed`, in order
// of acceptance. Parameters under which no draw could ever be accepted, or
// a draw would not be a number, are refused before drawing.
Result<std::vector<double>> truncated_power_law_samples(double xmin, double alpha, double lambda, std::uint64_t n,
                                                        std::uint64_t seed);

}  // namespace trakelo
