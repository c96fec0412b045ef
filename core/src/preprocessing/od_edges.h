// Origin-destination edge counts: every pair of consecutive cells within a
// group is one directed edge; distinct edges come back with their counts in
// ascending (origin, destination) order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace trakelo {

struct OdEdges {
  std::vector<std::uint64_t> origins;
  std::vector<std::uint64_t> destinations;
  std::vector<std::uint64_t> counts;
};

// `ends` must already be validated (non-decreasing, each at most cells.size()).
OdEdges od_edge_counts_presorted_impl(std::span<const std::uint64_t> cells, std::span<const std::size_t> ends,
                                      bool drop_self_loops);

}  // namespace trakelo
