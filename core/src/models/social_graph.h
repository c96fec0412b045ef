// Undirected simple friendship graphs in compressed form: node v's
// neighbours are neighbors[starts[v] .. starts[v + 1]), ascending.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace trakelo {

struct SocialGraphCsr {
  std::vector<std::int64_t> neighbor_starts;  // n + 1 offsets
  std::vector<std::int64_t> neighbors;
};

// Edges k < min(|srcs|, |dsts|), symmetrised and deduplicated; self loops and
// edges with an endpoint outside [0, n) are dropped.
SocialGraphCsr edges_to_csr(std::span<const std::int64_t> srcs, std::span<const std::int64_t> dsts,
                            std::uint64_t n);

// n points drawn uniformly in the unit square (all x, then all y, from one
// stream seeded with `seed`); pairs at most `radius` apart are linked.
SocialGraphCsr random_geometric_graph(std::uint64_t n, std::uint64_t seed, double radius);

}  // namespace trakelo
