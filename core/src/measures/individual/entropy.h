// Uncorrelated (Shannon) entropy of each user's visits over distinct
// locations, ignoring visit order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "utils/result.h"

namespace trakelo {

// One value in bits per group (0.0 without counted rows); with `normalize`,
// divided by log2 of the number of distinct locations (0.0 for one).
// Counted rows: valid in the mask (empty: every row valid) with finite
// coordinates; a row listed twice counts twice.
Result<std::vector<double>> uncorrelated_entropy_indexed_impl(std::span<const double> latitudes,
                                                              std::span<const double> longitudes,
                                                              std::span<const std::uint8_t> valid_rows,
                                                              std::span<const std::size_t> indices,
                                                              std::span<const std::size_t> ends, bool normalize);

}  // namespace trakelo
