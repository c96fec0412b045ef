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

RoadGraph::PairNodes RoadGraph::pair_nodes(std::int64_t s, std::int64_t t) const {
  // Ids outside the hierarchy (negative, or at or above its node count) have no route.
  if (s < 0 || t < 0) return {};
  const auto us = static_cast<std::uint64_t>(s), ut = static_cast<std::uint64_t>(t);
  if (us >= node_count_ || ut >= node_count_) return {};
  if (us == ut) return {PairNodes::kSame};
  const std::uint32_t ds = dense_id(us), dt = dense_id(ut);
  if (ds == ContractionHierarchy::kNone || dt == ContractionHierarchy::kNone) return {};
  return {PairNodes::kSearch, ds, dt};
}

bool RoadGraph::PathFinder::route(std::int64_t s, std::int64_t t, std::vector<std::uint32_t>& edges) {
  edges.clear();
  const PairNodes p = graph_.pair_nodes(s, t);
  if (p.kind != PairNodes::kSearch) return p.kind == PairNodes::kSame;
  std::uint64_t weight = 0;
  return query_.route(p.s, p.t, weight, edges);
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

namespace {

using Settled = ContractionHierarchy::Settled;
using Meeting = ContractionHierarchy::Meeting;
constexpr std::uint32_t kNoNode = ContractionHierarchy::kNone;

// Lengths add from the route's start, in travel order.
double add_lengths(const RoadGraph& g, double d, const std::vector<std::uint32_t>& edges) {
  for (std::uint32_t e : edges) d += g.edge_length(e);
  return d;
}

// A distance matrix (many pairs over few origins and destinations) shares
// its searches: one backward search per destination fills buckets at the
// nodes it settles, one forward search per origin scans the buckets of its
// nodes for each destination's meeting node, the one route() would pick
// (ContractionHierarchy::meeting), and the lengths add along the same edges
// in the same order. As a route's lengths add from its start, each origin
// keeps the sum up to the forward nodes its routes pass; each thread keeps
// the lengths of the arcs it unpacked, as many routes share arcs.
//
// Worth it when there are fewer searches than pairs and not many more
// bucket scans (one per origin and destination) than pairs.
bool worth_sharing(std::size_t pairs, std::size_t origins, std::size_t destinations) {
  return 2 * (origins + destinations) <= pairs && origins * destinations <= 64 * pairs;
}

// Destinations are searched in groups of this many; a block takes groups
// until its searches settled this many nodes, which bounds the buckets.
constexpr std::size_t kDestinationGroup = 64;
constexpr std::size_t kBlockEntries = std::size_t{1} << 20;

// Lengths a thread keeps of the arcs it unpacked, at most this many.
constexpr std::size_t kPieceLengths = std::size_t{1} << 20;

struct BucketEntry {
  std::uint64_t dist, final_at;
  std::uint32_t destination;  // in the block
  std::uint32_t position;     // in that destination's search
};

// Search state and scratch of one thread.
struct MatrixWorker {
  explicit MatrixWorker(const ContractionHierarchy& ch) : query(ch) {}
  ContractionHierarchy::Query query;
  std::vector<Settled> fwd;
  std::vector<Meeting> best;
  std::vector<std::uint32_t> best_fwd, best_bwd, chain, edges;
  std::vector<double> sums;
  std::vector<std::uint8_t> summed;
  // Unpacked arcs (arc << 1 | upward) -> (first, count) in piece_lengths.
  absl::flat_hash_map<std::uint64_t, std::pair<std::size_t, std::size_t>> pieces;
  std::vector<double> piece_lengths;

  // The lengths of the original edges of an arc, in travel order; valid
  // until the next call.
  std::span<const double> piece(const RoadGraph& g, std::uint32_t arc, bool upward) {
    const std::uint64_t key = (std::uint64_t{arc} << 1) | (upward ? 1 : 0);
    if (auto it = pieces.find(key); it != pieces.end())
      return {piece_lengths.data() + it->second.first, it->second.second};
    if (piece_lengths.size() >= kPieceLengths) {
      pieces.clear();
      piece_lengths.clear();
    }
    edges.clear();
    query.unpack(arc, upward, edges);
    const std::size_t first = piece_lengths.size();
    for (std::uint32_t e : edges) piece_lengths.push_back(g.edge_length(e));
    pieces.emplace(key, std::make_pair(first, edges.size()));
    return {piece_lengths.data() + first, edges.size()};
  }
};

class DistanceMatrix {
 public:
  // rows[k] is the query of pair k, from nodes src[rows[k]] to dst[rows[k]].
  DistanceMatrix(const RoadGraph& g, const std::vector<std::size_t>& rows, const std::vector<std::uint32_t>& src,
                 const std::vector<std::uint32_t>& dst, RoadDistances& r)
      : g_(g), rows_(rows), src_(src), dst_(dst), r_(r) {}

  // False (nothing done) when sharing would not pay.
  bool run() {
    const std::size_t pairs = rows_.size();
    origins_ = distinct(src_);
    destinations_ = distinct(dst_);
    if (!worth_sharing(pairs, origins_.size(), destinations_.size())) return false;
    origin_of_.resize(pairs);
    destination_of_.resize(pairs);
    parallel_chunks(pairs, kIndexChunk, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        origin_of_[k] = index_of(origins_, src_[rows_[k]]);
        destination_of_[k] = index_of(destinations_, dst_[rows_[k]]);
      }
    });
    // Pairs by destination, in pair order.
    by_destination_start_.assign(destinations_.size() + 1, 0);
    for (std::uint32_t d : destination_of_) ++by_destination_start_[d + 1];
    for (std::size_t d = 0; d < destinations_.size(); ++d) by_destination_start_[d + 1] += by_destination_start_[d];
    by_destination_.resize(pairs);
    {
      std::vector<std::size_t> cursor(by_destination_start_.begin(), by_destination_start_.end() - 1);
      for (std::size_t k = 0; k < pairs; ++k) by_destination_[cursor[destination_of_[k]]++] = k;
    }
    prefix_.resize(pairs);
    meet_.assign(pairs, kNoNode);
    bucket_start_.resize(g_.hierarchy().node_count() + 1);
    for (std::size_t first = 0; first < destinations_.size();) first = run_block(first);
    return true;
  }

 private:
  static constexpr std::size_t kIndexChunk = 4096;

  std::vector<std::uint32_t> distinct(const std::vector<std::uint32_t>& nodes) const {
    std::vector<std::uint32_t> out(rows_.size());
    for (std::size_t k = 0; k < rows_.size(); ++k) out[k] = nodes[rows_[k]];
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  static std::uint32_t index_of(const std::vector<std::uint32_t>& sorted, std::uint32_t v) {
    return static_cast<std::uint32_t>(std::lower_bound(sorted.begin(), sorted.end(), v) - sorted.begin());
  }

  MatrixWorker& worker() {
    auto& w = workers_.local();
    if (!w) w = std::make_unique<MatrixWorker>(g_.hierarchy());
    return *w;
  }

  // Destinations first .. returned end: searches, buckets, then the pairs.
  std::size_t run_block(std::size_t first) {
    std::size_t last = first, entries = 0;
    bwd_.clear();
    while (last < destinations_.size() && entries < kBlockEntries) {
      const std::size_t end = std::min(destinations_.size(), last + kDestinationGroup);
      bwd_.resize(end - first);
      parallel_each(end - last, [&](std::size_t j) {
        worker().query.search_space(destinations_[last + j], false, bwd_[last - first + j]);
      });
      for (std::size_t j = last; j < end; ++j) entries += bwd_[j - first].size();
      last = end;
    }
    fill_buckets(entries);
    // The block's pairs by origin, in pair order within one origin.
    block_pairs_.assign(by_destination_.begin() + static_cast<std::ptrdiff_t>(by_destination_start_[first]),
                        by_destination_.begin() + static_cast<std::ptrdiff_t>(by_destination_start_[last]));
    std::sort(block_pairs_.begin(), block_pairs_.end(), [&](std::size_t a, std::size_t b) {
      return origin_of_[a] != origin_of_[b] ? origin_of_[a] < origin_of_[b] : a < b;
    });
    origin_runs_.clear();
    for (std::size_t k = 0; k < block_pairs_.size(); ++k)
      if (k == 0 || origin_of_[block_pairs_[k]] != origin_of_[block_pairs_[k - 1]]) origin_runs_.push_back(k);
    origin_runs_.push_back(block_pairs_.size());
    parallel_each(origin_runs_.size() - 1, [&](std::size_t o) {
      meet_from_origin(first, last - first, origin_runs_[o], origin_runs_[o + 1]);
    });
    parallel_each(last - first, [&](std::size_t j) { finish_destination(first, j); });
    return last;
  }

  void fill_buckets(std::size_t entries) {
    std::fill(bucket_start_.begin(), bucket_start_.end(), 0);
    for (const auto& space : bwd_)
      for (const Settled& s : space) ++bucket_start_[s.node + 1];
    for (std::size_t v = 0; v + 1 < bucket_start_.size(); ++v) bucket_start_[v + 1] += bucket_start_[v];
    buckets_.resize(entries);
    cursor_.assign(bucket_start_.begin(), bucket_start_.end() - 1);
    for (std::size_t j = 0; j < bwd_.size(); ++j)
      for (std::size_t p = 0; p < bwd_[j].size(); ++p) {
        const Settled& s = bwd_[j][p];
        buckets_[cursor_[s.node]++] =
            BucketEntry{s.dist, s.final_at, static_cast<std::uint32_t>(j), static_cast<std::uint32_t>(p)};
      }
  }

  // The meeting of each pair of block_pairs_[begin, end) (one origin), and
  // the length of its route up to there.
  void meet_from_origin(std::size_t first, std::size_t count, std::size_t begin, std::size_t end) {
    MatrixWorker& w = worker();
    w.query.search_space(origins_[origin_of_[block_pairs_[begin]]], true, w.fwd);
    constexpr Meeting kNoMeeting{std::numeric_limits<std::uint64_t>::max(), 0, 0};
    w.best.assign(count, kNoMeeting);
    w.best_fwd.resize(count);
    w.best_bwd.resize(count);
    for (std::size_t fp = 0; fp < w.fwd.size(); ++fp) {
      const Settled& f = w.fwd[fp];
      for (std::size_t k = bucket_start_[f.node]; k < bucket_start_[f.node + 1]; ++k) {
        const BucketEntry& e = buckets_[k];
        Meeting& best = w.best[e.destination];
        if (f.dist + e.dist > best.total) continue;
        const Meeting m = ContractionHierarchy::meeting(f, e.dist, e.final_at);
        if (m < best) {
          best = m;
          w.best_fwd[e.destination] = static_cast<std::uint32_t>(fp);
          w.best_bwd[e.destination] = e.position;
        }
      }
    }
    w.sums.resize(w.fwd.size());
    w.summed.assign(w.fwd.size(), 0);
    w.sums[0] = -0.0;  // the origin
    w.summed[0] = 1;
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t k = block_pairs_[i];
      const std::size_t j = destination_of_[k] - first;
      if (w.best[j].total == kNoMeeting.total) continue;
      prefix_[k] = sum_to(w, w.best_fwd[j]);
      meet_[k] = w.best_bwd[j];
    }
  }

  // The lengths of the forward route to fwd[p], added from the origin.
  double sum_to(MatrixWorker& w, std::uint32_t p) {
    w.chain.clear();
    for (; !w.summed[p]; p = w.fwd[p].parent) w.chain.push_back(p);
    double d = w.sums[p];
    for (auto it = w.chain.rbegin(); it != w.chain.rend(); ++it) {
      for (double len : w.piece(g_, w.fwd[*it].arc, true)) d += len;
      w.sums[*it] = d;
      w.summed[*it] = 1;
    }
    return d;
  }

  // Adds the lengths of the backward routes of destination first + j.
  void finish_destination(std::size_t first, std::size_t j) {
    MatrixWorker& w = worker();
    const std::vector<Settled>& bwd = bwd_[j];
    const std::size_t d = first + j;
    for (std::size_t i = by_destination_start_[d]; i < by_destination_start_[d + 1]; ++i) {
      const std::size_t k = by_destination_[i];
      if (meet_[k] == kNoNode) continue;
      double sum = prefix_[k];
      for (std::uint32_t p = meet_[k]; bwd[p].parent != kNoNode; p = bwd[p].parent)
        for (double len : w.piece(g_, bwd[p].arc, false)) sum += len;
      r_.distance_m[rows_[k]] = sum;
      r_.found[rows_[k]] = 1;
    }
  }

  const RoadGraph& g_;
  const std::vector<std::size_t>& rows_;
  const std::vector<std::uint32_t>&src_, &dst_;
  RoadDistances& r_;
  oneapi::tbb::enumerable_thread_specific<std::unique_ptr<MatrixWorker>> workers_;
  std::vector<std::uint32_t> origins_, destinations_, origin_of_, destination_of_;
  std::vector<std::size_t> by_destination_start_, by_destination_;
  std::vector<double> prefix_;      // per pair: the route's length up to its meeting node
  std::vector<std::uint32_t> meet_;  // per pair: the meeting node's place in the backward search
  std::vector<std::vector<Settled>> bwd_;
  std::vector<std::size_t> bucket_start_, cursor_, block_pairs_, origin_runs_;
  std::vector<BucketEntry> buckets_;
};

}  // namespace

RoadDistances batch_road_distances(const RoadGraph& g, std::span<const std::int64_t> from,
                                   std::span<const std::int64_t> to) {
  const std::size_t n = from.size();
  RoadDistances r;
  r.distance_m.assign(n, 0.0);
  r.found.assign(n, 0);
  // Each id is read once: the caller's buffer may change meanwhile.
  std::vector<std::uint32_t> src(n, kNoNode), dst(n, kNoNode);
  parallel_chunks(n, 4096, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const RoadGraph::PairNodes p = g.pair_nodes(from[i], to[i]);
      if (p.kind == RoadGraph::PairNodes::kSame) {
        r.distance_m[i] = -0.0;
        r.found[i] = 1;
      } else if (p.kind == RoadGraph::PairNodes::kSearch) {
        src[i] = p.s;
        dst[i] = p.t;
      }
    }
  });
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < n; ++i)
    if (src[i] != kNoNode) rows.push_back(i);
  if (DistanceMatrix(g, rows, src, dst, r).run()) return r;
  // One bidirectional search per pair.
  oneapi::tbb::enumerable_thread_specific<std::unique_ptr<ContractionHierarchy::Query>> queries;
  parallel_chunks(rows.size(), query_chunk_size(rows.size()), [&](std::size_t, std::size_t begin, std::size_t end) {
    auto& q = queries.local();
    if (!q) q = std::make_unique<ContractionHierarchy::Query>(g.hierarchy());
    std::vector<std::uint32_t> edges;
    std::uint64_t weight = 0;
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t i = rows[k];
      if (!q->route(src[i], dst[i], weight, edges)) continue;
      r.distance_m[i] = add_lengths(g, -0.0, edges);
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
