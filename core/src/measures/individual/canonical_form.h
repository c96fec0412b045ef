// Canonical key of a small directed graph (at most six nodes) whose node 0 is
// fixed: the largest adjacency mask over all relabellings of nodes 1..n-1,
// with the node count in bits 36 and up.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trakelo {

inline constexpr std::size_t kMaxMotifNodes = 6;
inline constexpr unsigned kMotifNodeShift = 36;

// Bit of the directed edge u -> v in the row-major, most-significant-first
// adjacency mask of an n-node graph.
inline std::uint64_t adjacency_bit(std::size_t n, std::size_t u, std::size_t v) {
  return std::uint64_t{1} << (n * n - 1 - (n * u + v));
}

// n must be at most kMaxMotifNodes; bits at or above n*n must be clear.
std::uint64_t canonical_adjacency_mask(std::size_t n, std::uint64_t mask);

}  // namespace trakelo
