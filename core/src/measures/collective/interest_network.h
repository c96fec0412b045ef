// Co-interest network of locations: for each unordered pair of locations,
// the number of distinct users who visited both.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "utils/result.h"

namespace trakelo {

// Edges sorted ascending by (source, target), source < target.
struct InterestNetwork {
  std::vector<std::uint32_t> sources;
  std::vector<std::uint32_t> targets;
  std::vector<std::uint64_t> counts;
};

// Any UInt32 values; rows in any order, repeats allowed. Each input value is
// read once, so columns another thread changes meanwhile cannot lead outside
// any buffer.
Result<InterestNetwork> interest_network(std::span<const std::uint32_t> user_codes,
                                         std::span<const std::uint32_t> location_ranks);

}  // namespace trakelo
