// Individual mobility network: per group, the directed edges between
// consecutive usable locations with their transition counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "utils/helpers.h"
#include "utils/result.h"

namespace trakelo {

struct MobilityEdge {
  double origin_lat;
  double origin_lon;
  double dest_lat;
  double dest_lon;
  std::uint64_t weight;
};
using MobilityEdgeList = std::vector<MobilityEdge>;

struct FlatMobilityNetwork {
  std::vector<double> origin_lat;
  std::vector<double> origin_lon;
  std::vector<double> dest_lat;
  std::vector<double> dest_lon;
  std::vector<std::uint64_t> weights;
  std::vector<std::uint64_t> user_index;
};

// `valid_rows` empty means every row is valid; otherwise one byte per row.
Result<std::vector<MobilityEdgeList>> individual_mobility_network_indexed_impl(
    std::span<const double> latitudes, std::span<const double> longitudes, std::span<const std::uint8_t> valid_rows,
    std::span<const std::size_t> indices, std::span<const std::size_t> ends, bool self_loops);

Result<std::vector<MobilityEdgeList>> individual_mobility_network_presorted_impl(
    std::span<const double> latitudes, std::span<const double> longitudes, std::span<const std::uint8_t> valid_rows,
    std::span<const std::size_t> ends, bool self_loops);

// Concatenates the per-group lists in group order (the lists are consumed).
FlatMobilityNetwork flatten_user_edges(std::vector<MobilityEdgeList>&& groups);

}  // namespace trakelo
