// Lempel-Ziv (Kontoyiannis) real entropy of location sequences and the Fano
// maximum predictability derived from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "utils/helpers.h"

namespace trakelo {

// Entropy estimate in bits of one sequence (0.0 below two elements).
double kontoyiannis_entropy(std::span<const std::uint32_t> codes);

// One value per (start, end) range; ranges must lie within `codes`.
std::vector<double> real_entropy_users(std::span<const std::uint32_t> codes, std::span<const Range> ranges,
                                       bool normalized);

struct PredictabilityRecord {
  double entropy = 0.0;
  double predictability = 1.0;
  std::uint64_t distinct = 0;
  std::uint64_t length = 0;
};

struct PredictabilityColumns {
  std::vector<double> entropy;
  std::vector<double> predictability;
  std::vector<std::uint64_t> distinct;
  std::vector<std::uint64_t> length;
};

// Maximum predictability for an entropy and a number of distinct locations.
double fano_predictability(double entropy, std::uint64_t distinct);

PredictabilityColumns trajectory_predictability_batch(std::span<const std::uint32_t> codes,
                                                      std::span<const Range> ranges);

}  // namespace trakelo
