// Diversity of a visit sequence: the share of its contiguous sub-sequences
// that are distinct, counted with a suffix array and Kasai's LCP array.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "utils/helpers.h"

namespace trakelo {

// Suffix array by prefix doubling.
std::vector<std::int64_t> build_suffix_array(std::span<const std::uint32_t> codes);

// One value per (start, end) range; ranges must lie within `codes`.
std::vector<double> diversity_users(std::span<const std::uint32_t> codes, std::span<const Range> ranges);

}  // namespace trakelo
