/*
 * Builds per-group directed transition networks. Each group's rows are walked in order, unusable
 * rows are skipped, and each consecutive pair of usable locations is counted as a weighted edge.
 * Edges are keyed by their four coordinate bit patterns in an EdgeMap that stores the edge's index
 * in the group's list, so edges stay in order of first appearance and a repeat only raises its
 * weight. Both entry points validate inputs and then run group_edges for every group through
 * parallel_map. flatten_user_edges then concatenates the lists into columns tagged with the group
 * index.
 */
#include "measures/individual/mobility_network.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "layout/validate.h"
#include "utils/flat_lists.h"
#include "utils/parallel.h"

namespace trakelo {

namespace {

using EdgeKey = std::array<std::uint64_t, 4>;

struct EdgeKeyHash {
  // Each 64-bit word is folded in with an xor, a multiply and an xor-shift, so all four words
  // affect the hash.
  std::size_t operator()(const EdgeKey& k) const {
    // Multiplicative mixing of the four bit patterns.
    std::uint64_t h = 0x9E3779B97F4A7C15ULL;
    for (std::uint64_t w : k) {
      h ^= w;
      h *= 0xBF58476D1CE4E5B9ULL;
      h ^= h >> 31;
    }
    return static_cast<std::size_t>(h);
  }
};

using EdgeMap = absl::flat_hash_map<EdgeKey, std::size_t, EdgeKeyHash>;

struct GroupBuilder {
  std::span<const double> lat;
  std::span<const double> lon;
  std::span<const std::uint8_t> valid;
  bool self_loops;

  // A row is usable when the mask is empty or set for it, and both coordinates are finite.
  bool usable(std::size_t row) const {
    if (!valid.empty() && !valid[row]) return false;
    return std::isfinite(lat[row]) && std::isfinite(lon[row]);
  }
};

// Origin and destination are compared by bit pattern, so 0.0 and -0.0 are different places.
// Example: locations A, A, B give only A→B when self_loops is false, and A→A plus A→B when it is
// true.
void push_transition(std::span<const double> lat, std::span<const double> lon, bool self_loops, std::size_t prev,
                     std::size_t cur, MobilityEdgeList& edges, EdgeMap& map) {
  const std::uint64_t olat = std::bit_cast<std::uint64_t>(lat[prev]);
  const std::uint64_t olon = std::bit_cast<std::uint64_t>(lon[prev]);
  const std::uint64_t dlat = std::bit_cast<std::uint64_t>(lat[cur]);
  const std::uint64_t dlon = std::bit_cast<std::uint64_t>(lon[cur]);
  if (!self_loops && olat == dlat && olon == dlon) return;
  // The stored value is edges.size(), which is the index the new edge gets from the push_back
  // below; for a repeated key only the weight grows.
  auto [it, inserted] = map.try_emplace(EdgeKey{olat, olon, dlat, dlon}, edges.size());
  if (inserted) {
    edges.push_back(MobilityEdge{lat[prev], lon[prev], lat[cur], lon[cur], 1});
  } else {
    edges[it->second].weight += 1;
  }
}

// Rows of one group are given by `row_at(k)` for k in [0, count).
template <class RowAt>
MobilityEdgeList group_edges(const GroupBuilder& b, std::size_t count, RowAt&& row_at) {
  MobilityEdgeList edges;
  // Fewer than two rows cannot form a transition, so the list comes back empty and no map is
  // built.
  if (count < 2) return edges;
  EdgeMap map;
  // Room for the group's transitions up front, capped so that one huge group
  // with few distinct edges does not reserve memory it never uses.
  map.reserve(std::min<std::size_t>(count, std::size_t{1} << 20));
  bool have_prev = false;
  std::size_t prev = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t row = row_at(k);
    // Skipping leaves prev unchanged, so a transition bridges unusable rows: usable A, unusable X,
    // usable B yields A→B.
    if (!b.usable(row)) continue;
    if (have_prev) push_transition(b.lat, b.lon, b.self_loops, prev, row, edges, map);
    prev = row;
    have_prev = true;
  }
  return edges;
}

}  // namespace

Result<std::vector<MobilityEdgeList>> individual_mobility_network_indexed_impl(
    std::span<const double> latitudes, std::span<const double> longitudes, std::span<const std::uint8_t> valid_rows,
    std::span<const std::size_t> indices, std::span<const std::size_t> ends, bool self_loops) {
  if (latitudes.size() != longitudes.size()) return fail(msg::kLatLonLength);
  if (Status s = validate_indexed_ends(latitudes.size(), indices, ends); !s) return fail(s.error());
  // A non-empty mask of the wrong length goes to internal_failure instead of being returned as an
  // error.
  if (!valid_rows.empty() && valid_rows.size() != latitudes.size())
    internal_failure("valid-row mask and coordinates have matching lengths");
  const GroupBuilder b{latitudes, longitudes, valid_rows, self_loops};
  return parallel_map<MobilityEdgeList>(ends.size(), [&](std::size_t g) {
    // Group g covers entries [ends[g-1], ends[g]) of indices, and row_at maps the k-th of them to
    // its row.
    const std::size_t start = g == 0 ? 0 : ends[g - 1];
    return group_edges(b, ends[g] - start, [&](std::size_t k) { return indices[start + k]; });
  });
}

Result<std::vector<MobilityEdgeList>> individual_mobility_network_presorted_impl(
    std::span<const double> latitudes, std::span<const double> longitudes, std::span<const std::uint8_t> valid_rows,
    std::span<const std::size_t> ends, bool self_loops) {
  if (latitudes.size() != longitudes.size()) return fail(msg::kLatLonLength);
  if (Status s = validate_ends(latitudes.size(), ends); !s) return fail(s.error());
  if (!valid_rows.empty() && valid_rows.size() != latitudes.size())
    internal_failure("valid-row mask and coordinates have matching lengths");
  const GroupBuilder b{latitudes, longitudes, valid_rows, self_loops};
  return parallel_map<MobilityEdgeList>(ends.size(), [&](std::size_t g) {
    // In the presorted layout, a group's rows are the contiguous rows from start up to ends[g].
    const std::size_t start = g == 0 ? 0 : ends[g - 1];
    return group_edges(b, ends[g] - start, [&](std::size_t k) { return start + k; });
  });
}

FlatMobilityNetwork flatten_user_edges(std::vector<MobilityEdgeList>&& groups) {
  FlatMobilityNetwork out;
  flatten_group_buffers(
      groups,
      [&](std::size_t total) {
        size_columns(total, out.origin_lat, out.origin_lon, out.dest_lat, out.dest_lon, out.weights, out.user_index);
      },
      [&](std::size_t k, std::size_t g, std::size_t, const MobilityEdge& e) {
        out.origin_lat[k] = e.origin_lat;
        out.origin_lon[k] = e.origin_lon;
        out.dest_lat[k] = e.dest_lat;
        out.dest_lon[k] = e.dest_lon;
        out.weights[k] = e.weight;
        out.user_index[k] = g;
      });
  return out;
}

}  // namespace trakelo
