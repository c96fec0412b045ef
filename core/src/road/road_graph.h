// A directed road network prepared once for many shortest-path queries:
// one kept edge per ordered node pair (smallest weight, earliest row among
// equals), a contraction hierarchy over the nodes that edges touch, and the
// node coordinates. Batched distances, routes and edge flows run their
// queries in fixed chunks on the pool; results come back in query order.
// Distances over many pairs of few origins and destinations share one
// search per node; every answer is the one its own query gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "road/contraction_hierarchy.h"
#include "utils/result.h"

namespace trakelo {

class RoadGraph {
 public:
  // Weights count as at least 1; self loops are dropped; a shorter lengths
  // slice gives 0.0 m. Fails when the kept weights could sum past 2^63 - 1.
  static Result<RoadGraph> build_with_length_and_coords(std::span<const std::uint64_t> from,
                                                        std::span<const std::uint64_t> to,
                                                        std::span<const std::uint64_t> weights,
                                                        std::span<const double> lengths,
                                                        std::span<const double> node_lat,
                                                        std::span<const double> node_lng);

  // 1 + the largest id of a kept edge (0 without edges).
  std::uint64_t node_count() const { return node_count_; }
  std::size_t edge_count() const { return edge_from_.size(); }
  std::span<const double> node_lat() const { return node_lat_; }
  std::span<const double> node_lng() const { return node_lng_; }

  // How a query (s, t) is answered: no route (an id outside the hierarchy,
  // or one no kept edge touches), the empty route (s == t), or a search
  // between hierarchy nodes s and t.
  struct PairNodes {
    enum Kind { kNoRoute, kSame, kSearch } kind = kNoRoute;
    std::uint32_t s = 0, t = 0;
  };
  PairNodes pair_nodes(std::int64_t s, std::int64_t t) const;

  // Search state for one thread at a time.
  class PathFinder {
   public:
    explicit PathFinder(const RoadGraph& g) : graph_(g), query_(g.hierarchy_) {}
    // The kept edges of one minimum-weight route from s to t, in travel
    // order (none for s == t). False for a negative id, an id at or above
    // node_count(), or no route.
    bool route(std::int64_t s, std::int64_t t, std::vector<std::uint32_t>& edges);

   private:
    const RoadGraph& graph_;
    ContractionHierarchy::Query query_;
  };

  const ContractionHierarchy& hierarchy() const { return hierarchy_; }
  // The hierarchy's node of an id, kNone when no kept edge touches it.
  std::uint32_t dense_id(std::uint64_t id) const;

  std::uint64_t edge_from(std::uint32_t e) const { return edge_from_[e]; }
  std::uint64_t edge_to(std::uint32_t e) const { return edge_to_[e]; }
  std::int64_t edge_weight(std::uint32_t e) const { return edge_weight_[e]; }
  double edge_length(std::uint32_t e) const { return edge_length_[e]; }

 private:
  std::uint64_t node_count_ = 0;
  std::vector<std::uint64_t> ids_;  // sorted ids of the nodes that kept edges touch
  ContractionHierarchy hierarchy_;
  std::vector<std::uint64_t> edge_from_, edge_to_;
  std::vector<std::int64_t> edge_weight_;
  std::vector<double> edge_length_;
  std::vector<double> node_lat_, node_lng_;
};

struct RoadDistances {
  std::vector<double> distance_m;
  std::vector<std::uint8_t> found;
};
RoadDistances batch_road_distances(const RoadGraph& g, std::span<const std::int64_t> from,
                                   std::span<const std::int64_t> to);

// Routes of all queries, flattened in query order.
struct RoadRoutes {
  std::vector<double> lat, lng;
  std::vector<std::int64_t> weight;  // cumulative from the route's start
  std::vector<std::uint8_t> found;
  std::vector<std::uint64_t> starts, ends;
};
RoadRoutes batch_road_routes(const RoadGraph& g, std::span<const std::int64_t> from,
                             std::span<const std::int64_t> to, std::uint64_t max_waypoints);

// Total flow per traversed edge, largest first (NaN last, then by edge).
struct RoadEdgeFlows {
  std::vector<std::uint64_t> from, to;
  std::vector<double> flow;
  double unrouted = -0.0;
};
RoadEdgeFlows batch_route_edge_flows(const RoadGraph& g, std::span<const std::int64_t> from,
                                     std::span<const std::int64_t> to, std::span<const double> flows);

struct Waypoints {
  std::vector<double> lat, lng;
  std::vector<std::int64_t> times;
};
// At most max_points positions spread evenly, first and last kept; with
// max_points <= 1 or n <= max_points every point. lngs and times must be at
// least as long as lats.
Waypoints subsample_waypoints(std::span<const double> lats, std::span<const double> lngs,
                              std::span<const std::int64_t> times, std::uint64_t max_points);

}  // namespace trakelo
