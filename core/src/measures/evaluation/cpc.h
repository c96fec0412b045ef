// Similarity of two flow networks: the common part of links (CPL), the
// common part of commuters (CPC), and the common part of commuters by
// distance class.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "utils/arrow_column.h"
#include "utils/result.h"

namespace trakelo {

using FlowLink = std::pair<std::uint64_t, std::uint64_t>;  // (origin, destination)

// One side's links, cut into shards by a hash of the link: in each shard
// the links in order of first appearance and the summed weight of each
// (summed in row order); and the side's total (summed in row order from
// +0.0).
struct LinkShard {
  absl::flat_hash_map<FlowLink, std::size_t> position;  // link -> index into links / weights
  std::vector<FlowLink> links;
  std::vector<double> weights;
};
inline constexpr std::size_t kLinkShards = 64;
std::size_t link_shard(const FlowLink& link);

struct EdgeCounts {
  std::vector<LinkShard> shards = std::vector<LinkShard>(kLinkShards);
  double total = 0.0;
  std::size_t size() const {
    std::size_t n = 0;
    for (const LinkShard& s : shards) n += s.links.size();
    return n;
  }
  const double* find(const FlowLink& link) const {
    const LinkShard& s = shards[link_shard(link)];
    auto it = s.position.find(link);
    return it == s.position.end() ? nullptr : &s.weights[it->second];
  }
};

// One side's flow rows: UInt32 or UInt64 code columns of one type (nulls
// allowed) and an optional Float64 weight column (null weight = 0.0, absent
// column = 1.0 per row). The rows are those of the origin column; a shorter
// destination or weight column is refused with the side's length message.
struct FlowSide {
  const ColumnView& origin;
  const ColumnView& destination;
  const ColumnView* weight;  // nullptr: every row weighs 1.0
  char name;                 // 'a' or 'b', for the length message
};

// Rows with both codes, origin != destination and a non-zero weight count;
// any row's weight that is NaN, infinite or negative stops the call.
Result<EdgeCounts> sparse_edge_counts(const FlowSide& side);

// (s + s) / (n_a + n_b), s the links of A also in B; 0.0 without links.
double common_part_of_links_from_counts(const EdgeCounts& a, std::size_t links_a, const EdgeCounts& b);

// (sum + sum) / (total_a + total_b), sum over the smaller side's links of
// the smaller weight; 0.0 when both totals are 0.
double common_part_of_commuters_from_counts(const EdgeCounts& a, const EdgeCounts& b, double total_a,
                                            double total_b);

// Overlap of the two samples' histograms in classes of width 2 (the last
// class open upwards), divided by the sum of `values_a`. Null entries are
// left out of every step.
double common_part_of_commuters_distance(const ColumnView& values_a, const ColumnView& values_b);

}  // namespace trakelo
