#include "road/road_graph.h"

#include <absl/container/flat_hash_map.h>
#include <oneapi/tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "road/messages.h"
#include "utils/parallel.h"

namespace trakelo {

Result<RoadGraph> RoadGraph::build_with_length_and_coords(std::span<const std::uint64_t> from,
                                                          std::span<const std::uint64_t> to,
                                                          std::span<const std::uint64_t> weights,
                                                          std::span<const double> lengths,
                                                          std::span<const double> node_lat,
                                                          std::span<const double> node_lng) {
  RoadGraph g;
  // One edge per ordered pair: the smallest counted weight, the earliest row among equals.
  absl::flat_hash_map<std::pair<std::uint64_t, std::uint64_t>, std::uint32_t> kept;
  kept.reserve(from.size());
  for (std::size_t i = 0; i < from.size(); ++i) {
    const std::uint64_t u = from[i], v = to[i];
    if (u == v) continue;
    const auto w = static_cast<std::int64_t>(std::max<std::uint64_t>(weights[i], 1));
    const double len = i < lengths.size() ? lengths[i] : 0.0;
    auto [it, inserted] = kept.try_emplace({u, v}, static_cast<std::uint32_t>(g.edge_from_.size()));
    if (inserted) {
      if (g.edge_from_.size() >= ContractionHierarchy::kNone) throw std::length_error(msg::kTooManyRoadEdges);
      g.edge_from_.push_back(u);
      g.edge_to_.push_back(v);
      g.edge_weight_.push_back(w);
      g.edge_length_.push_back(len);
    } else if (w < g.edge_weight_[it->second]) {
      g.edge_weight_[it->second] = w;
      g.edge_length_[it->second] = len;
    }
  }
  kept = {};

  // Every route is a simple path, so it weighs at most the sum of all kept
  // edges; refusing a sum past 2^63 - 1 keeps every search sum exact.
  std::int64_t total = 0;
  for (std::int64_t w : g.edge_weight_)
    if (__builtin_add_overflow(total, w, &total)) return Error{msg::kRouteWeightsOverflow};

  g.ids_.reserve(2 * g.edge_from_.size());
  g.ids_.insert(g.ids_.end(), g.edge_from_.begin(), g.edge_from_.end());
  g.ids_.insert(g.ids_.end(), g.edge_to_.begin(), g.edge_to_.end());
  std::sort(g.ids_.begin(), g.ids_.end());
  g.ids_.erase(std::unique(g.ids_.begin(), g.ids_.end()), g.ids_.end());
  g.ids_.shrink_to_fit();
  g.node_count_ = g.ids_.empty() ? 0 : g.ids_.back() + 1;

  std::vector<ContractionHierarchy::InputEdge> input(g.edge_from_.size());
  for (std::size_t e = 0; e < input.size(); ++e)
    input[e] = {g.dense_id(g.edge_from_[e]), g.dense_id(g.edge_to_[e]),
                static_cast<std::uint64_t>(g.edge_weight_[e])};
  g.hierarchy_ = ContractionHierarchy::build(g.ids_.size(), input);

  g.node_lat_.assign(node_lat.begin(), node_lat.end());
  g.node_lng_.assign(node_lng.begin(), node_lng.end());
  return g;
}

std::uint32_t RoadGraph::dense_id(std::uint64_t id) const {
  auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
  if (it == ids_.end() || *it != id) return ContractionHierarchy::kNone;
  return static_cast<std::uint32_t>(it - ids_.begin());
}

bool RoadGraph::PathFinder::route(std::int64_t s, std::int64_t t, std::vector<std::uint32_t>& edges) {
  edges.clear();
  // Ids outside the hierarchy (negative, or at or above its node count) have no route.
  if (s < 0 || t < 0) return false;
  const auto us = static_cast<std::uint64_t>(s), ut = static_cast<std::uint64_t>(t);
  if (us >= graph_.node_count_ || ut >= graph_.node_count_) return false;
  if (us == ut) return true;
  const std::uint32_t ds = graph_.dense_id(us), dt = graph_.dense_id(ut);
  if (ds == ContractionHierarchy::kNone || dt == ContractionHierarchy::kNone) return false;
  std::uint64_t weight = 0;
  return query_.route(ds, dt, weight, edges);
}

namespace {

// Queries are cut into chunks by their count only, so sums over several
// queries add in the same order whatever the number of threads. Each chunk
// runs on one path finder; finders are kept per worker thread and reused.
constexpr std::size_t kTargetChunks = 256;

std::size_t query_chunk_size(std::size_t n) { return std::max<std::size_t>(1, ceil_div(n, kTargetChunks)); }

template <class PerChunk, class Body>
std::vector<PerChunk> run_query_chunks(const RoadGraph& g, std::size_t n, Body&& body) {
  const std::size_t chunk = query_chunk_size(n);
  std::vector<PerChunk> out(ceil_div(n, chunk));
  oneapi::tbb::enumerable_thread_specific<std::unique_ptr<RoadGraph::PathFinder>> finders;
  parallel_chunks(n, chunk, [&](std::size_t c, std::size_t begin, std::size_t end) {
    auto& finder = finders.local();
    if (!finder) finder = std::make_unique<RoadGraph::PathFinder>(g);
    body(*finder, out[c], begin, end);
  });
  return out;
}

}  // namespace

RoadDistances batch_road_distances(const RoadGraph& g, std::span<const std::int64_t> from,
                                   std::span<const std::int64_t> to) {
  const std::size_t n = from.size();
  RoadDistances r;
  r.distance_m.assign(n, 0.0);
  r.found.assign(n, 0);
  struct Nothing {};
  run_query_chunks<Nothing>(g, n, [&](RoadGraph::PathFinder& finder, Nothing&, std::size_t begin, std::size_t end) {
    std::vector<std::uint32_t> edges;
    for (std::size_t i = begin; i < end; ++i) {
      if (!finder.route(from[i], to[i], edges)) continue;
      double d = -0.0;
      for (std::uint32_t e : edges) d += g.edge_length(e);
      r.distance_m[i] = d;
      r.found[i] = 1;
    }
  });
  return r;
}

RoadRoutes batch_road_routes(const RoadGraph& g, std::span<const std::int64_t> from,
                             std::span<const std::int64_t> to, std::uint64_t max_waypoints) {
  const std::size_t n = from.size();
  struct ChunkRoutes {
    std::vector<double> lat, lng;
    std::vector<std::int64_t> weight;
    std::vector<std::size_t> counts;
  };
  RoadRoutes r;
  r.found.assign(n, 0);
  const std::span<const double> node_lat = g.node_lat(), node_lng = g.node_lng();
  auto chunks = run_query_chunks<ChunkRoutes>(
      g, n, [&](RoadGraph::PathFinder& finder, ChunkRoutes& out, std::size_t begin, std::size_t end) {
        std::vector<std::uint32_t> edges;
        std::vector<double> lat, lng;
        std::vector<std::int64_t> cum;
        out.counts.assign(end - begin, 0);
        for (std::size_t i = begin; i < end; ++i) {
          // Each id is read once: the caller's buffer may change meanwhile.
          const std::int64_t s = from[i];
          if (!finder.route(s, to[i], edges)) continue;
          r.found[i] = 1;
          lat.clear();
          lng.clear();
          cum.clear();
          std::int64_t w = 0;
          auto visit = [&](std::uint64_t node) {
            if (node < node_lat.size()) {
              lat.push_back(node_lat[node]);
              lng.push_back(node_lng[node]);
              cum.push_back(w);
            }
          };
          visit(static_cast<std::uint64_t>(s));
          for (std::uint32_t e : edges) {
            w += g.edge_weight(e);
            visit(g.edge_to(e));
          }
          Waypoints kept = subsample_waypoints(lat, lng, cum, max_waypoints);
          out.counts[i - begin] = kept.lat.size();
          out.lat.insert(out.lat.end(), kept.lat.begin(), kept.lat.end());
          out.lng.insert(out.lng.end(), kept.lng.begin(), kept.lng.end());
          out.weight.insert(out.weight.end(), kept.times.begin(), kept.times.end());
        }
      });
  std::size_t total = 0;
  for (const ChunkRoutes& c : chunks) total += c.lat.size();
  r.lat.reserve(total);
  r.lng.reserve(total);
  r.weight.reserve(total);
  r.starts.resize(n);
  r.ends.resize(n);
  std::size_t q = 0, offset = 0;
  for (ChunkRoutes& c : chunks) {
    for (std::size_t k : c.counts) {
      r.starts[q] = offset;
      offset += k;
      r.ends[q++] = offset;
    }
    r.lat.insert(r.lat.end(), c.lat.begin(), c.lat.end());
    r.lng.insert(r.lng.end(), c.lng.begin(), c.lng.end());
    r.weight.insert(r.weight.end(), c.weight.begin(), c.weight.end());
    c = {};
  }
  return r;
}

RoadEdgeFlows batch_route_edge_flows(const RoadGraph& g, std::span<const std::int64_t> from,
                                     std::span<const std::int64_t> to, std::span<const double> flows) {
  const std::size_t n = from.size();
  struct ChunkFlows {
    absl::flat_hash_map<std::uint32_t, double> edges;
    double unrouted = 0.0;
  };
  auto chunks = run_query_chunks<ChunkFlows>(
      g, n, [&](RoadGraph::PathFinder& finder, ChunkFlows& out, std::size_t begin, std::size_t end) {
        std::vector<std::uint32_t> edges;
        for (std::size_t i = begin; i < end; ++i) {
          if (!finder.route(from[i], to[i], edges)) {
            out.unrouted += flows[i];
            continue;
          }
          for (std::uint32_t e : edges) out.edges[e] += flows[i];
        }
      });
  // Merge in chunk order: an edge's total adds its chunk sums one after another.
  std::vector<double> total(g.edge_count(), 0.0);
  std::vector<std::uint8_t> seen(g.edge_count(), 0);
  std::vector<std::uint32_t> used;
  RoadEdgeFlows r;
  for (ChunkFlows& c : chunks) {
    r.unrouted += c.unrouted;
    for (const auto& [e, f] : c.edges) {
      if (!seen[e]) {
        seen[e] = 1;
        used.push_back(e);
      }
      total[e] += f;
    }
    c.edges = {};
  }
  // Largest flow first, NaN after every number, then by (from, to).
  std::sort(used.begin(), used.end(), [&](std::uint32_t a, std::uint32_t b) {
    const double fa = total[a], fb = total[b];
    const bool na = std::isnan(fa), nb = std::isnan(fb);
    if (na != nb) return nb;
    if (!na && fa != fb) return fa > fb;
    if (g.edge_from(a) != g.edge_from(b)) return g.edge_from(a) < g.edge_from(b);
    return g.edge_to(a) < g.edge_to(b);
  });
  r.from.reserve(used.size());
  r.to.reserve(used.size());
  r.flow.reserve(used.size());
  for (std::uint32_t e : used) {
    r.from.push_back(g.edge_from(e));
    r.to.push_back(g.edge_to(e));
    r.flow.push_back(total[e]);
  }
  return r;
}

Waypoints subsample_waypoints(std::span<const double> lats, std::span<const double> lngs,
                              std::span<const std::int64_t> times, std::uint64_t max_points) {
  const std::size_t n = lats.size();
  Waypoints w;
  if (n <= max_points || max_points <= 1) {
    w.lat.assign(lats.begin(), lats.end());
    w.lng.assign(lngs.begin(), lngs.begin() + static_cast<std::ptrdiff_t>(n));
    w.times.assign(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(n));
    return w;
  }
  const double step = static_cast<double>(n - 1) / static_cast<double>(max_points - 1);
  w.lat.reserve(max_points);
  w.lng.reserve(max_points);
  w.times.reserve(max_points);
  std::size_t last = std::numeric_limits<std::size_t>::max();
  for (std::uint64_t i = 0; i < max_points; ++i) {
    auto pos = static_cast<std::size_t>(std::round(step * static_cast<double>(i)));
    pos = std::min(pos, n - 1);
    if (pos == last) continue;
    last = pos;
    w.lat.push_back(lats[pos]);
    w.lng.push_back(lngs[pos]);
    w.times.push_back(times[pos]);
  }
  return w;
}

}  // namespace trakelo
