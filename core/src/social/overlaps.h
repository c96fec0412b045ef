// Topological overlap of every edge and local clustering coefficient of
// every node of an undirected graph given as two endpoint lists (edges as
// listed: a repeated edge counts twice, a self loop lists its node twice).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "social/pairs.h"

namespace trakelo::social {

// Compressed sorted neighbour lists over the nodes that have an edge, in
// ascending id order (a monotone relabelling, so list order and every
// intersection are those of the original ids); `ids` maps back, empty when
// the labels are the original ids.
struct Adjacency {
  std::vector<std::size_t> offsets;
  std::vector<std::uint32_t> neighbours;
  std::vector<std::uint32_t> ids;
  std::size_t nodes() const { return offsets.size() - 1; }
  std::size_t degree(std::size_t i) const { return offsets[i + 1] - offsets[i]; }
  std::span<const std::uint32_t> list(std::size_t i) const {
    return {neighbours.data() + offsets[i], offsets[i + 1] - offsets[i]};
  }
  std::uint32_t local(std::uint32_t v) const;
  std::uint32_t original(std::size_t i) const { return ids.empty() ? static_cast<std::uint32_t>(i) : ids[i]; }
};

// Endpoints must be below n (callers check).
Adjacency build_adjacency(std::uint64_t n, std::span<const std::uint32_t> edge_from,
                          std::span<const std::uint32_t> edge_to);

std::vector<float> overlaps(std::uint64_t n, std::span<const std::uint32_t> edge_from,
                            std::span<const std::uint32_t> edge_to);

// One coefficient per node id below n.
std::vector<double> local_clustering_coefficients(std::uint64_t n, std::span<const std::uint32_t> edge_from,
                                                  std::span<const std::uint32_t> edge_to);

// Mean clustering coefficient over n nodes of a set of pairs (0.0 for n = 0),
// summed in node order.
double mean_clustering(std::uint64_t n, std::span<const PairKey> pairs);

}  // namespace trakelo::social
