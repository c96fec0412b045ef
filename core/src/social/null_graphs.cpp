/*
 * Draws random graphs in which each pair of nodes is an edge with probability min(w_u·w_v / S, 1),
 * where w are per-node degree weights and S is their sum. A DegreeOrder is built first, either
 * from the degrees of a pair list or from a caller's degree vector; it lists the nodes by
 * non-increasing weight. sample_expected_degree then walks that order with geometric skips and an
 * acceptance test. The public entry points sort its output. Randomness comes from a Xoshiro stream
 * seeded by the caller, or by window and replica in t_rnd.
 */
#include "social/null_graphs.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "utils/memory_fit.h"
#include "utils/parallel.h"

namespace trakelo::social {

namespace {

// Ties by ascending id, then the weights as doubles.
template <class Degree>
DegreeOrder order_nodes(std::vector<std::pair<std::uint32_t, Degree>>&& nodes, std::uint64_t degree_sum) {
  // Sorting by descending weight makes the weights non-increasing along the order. The sampler
  // relies on this: the probability at a later position is never above the current one, so the
  // ratio p2 / p stays at or below 1.
  std::sort(nodes.begin(), nodes.end(),
            [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
  DegreeOrder out;
  out.degree_sum = degree_sum;
  out.nodes.resize(nodes.size());
  out.weights.resize(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    out.nodes[i] = nodes[i].first;
    out.weights[i] = static_cast<double>(nodes[i].second);
  }
  return out;
}

// The model's output grows with the degrees a caller chose: each doubling
// is checked against memory first.
void push_checked(std::vector<PairKey>& out, PairKey k) {
  // Capacity grows 0 → 64 → 128 → 256 …, and each new size is checked against memory before it is
  // reserved.
  if (out.size() == out.capacity()) {
    const std::size_t next = std::max<std::size_t>(64, out.capacity() * 2);
    require_fits_in_memory(next, sizeof(PairKey));
    out.reserve(next);
  }
  out.push_back(k);
}

}  // namespace

// Counts how often each id occurs as an endpoint. For example, pairs (1,2) and (1,3) give sorted
// ends 1,1,2,3, so node 1 has degree 2 and nodes 2 and 3 have degree 1; the degree sum is 4.
DegreeOrder degree_order_of_pairs(std::span<const PairKey> pairs) {
  std::vector<std::uint32_t> ends(pairs.size() * 2);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    ends[2 * i] = pair_first(pairs[i]);
    ends[2 * i + 1] = pair_second(pairs[i]);
  }
  std::sort(ends.begin(), ends.end());
  std::vector<std::pair<std::uint32_t, std::uint64_t>> nodes;
  for (std::size_t i = 0; i < ends.size();) {
    std::size_t j = i + 1;
    while (j < ends.size() && ends[j] == ends[i]) ++j;
    nodes.emplace_back(ends[i], j - i);
    i = j;
  }
  return order_nodes(std::move(nodes), 2 * static_cast<std::uint64_t>(pairs.size()));
}

// Positions u < v index the degree order and are mapped to ids only when an edge is emitted, so
// each unordered pair is visited at most once. The output has no repeats.
void sample_expected_degree(std::uint64_t n, const DegreeOrder& order, rng::Xoshiro256pp& stream,
                            std::vector<PairKey>& out) {
  // With sum 0 there are no weights, and skipping here also avoids dividing by zero below.
  if (n <= 1 || order.degree_sum == 0) return;
  const std::size_t nnz = order.nodes.size();
  const double* w = order.weights.data();
  // Degree-0 nodes sit after the non-zero ones: weight 0, never drawn.
  auto weight = [&](std::uint64_t v) { return v < nnz ? w[v] : 0.0; };
  const double inv = 1.0 / static_cast<double>(order.degree_sum);
  // Positions at or past nnz have weight 0, so they never start a walk.
  for (std::uint64_t u = 0; u + 1 < n && u < nnz; ++u) {
    const double base = inv * w[u];
    std::uint64_t v = u + 1;
    // p is the probability at the current candidate. Because weights never rise, it bounds the
    // probability at every later candidate.
    double p = std::min(base * weight(v), 1.0);
    if (p <= 0) continue;
    for (;;) {
      if (p != 1.0) {
        const double r = rng::unit_draw53(stream);
        // Geometric skip: this is the number of candidates passed over when each succeeds with
        // probability p. For example, p = 0.5 and r = 0.25 give q = 2.
        const double q = std::log(r) / std::log(1.0 - p);
        // An infinite or NaN skip ends this u's walk.
        if (!std::isfinite(q)) break;
        // v + floor(q) >= n, decided in integers.
        if (q >= 0x1.0p64) break;
        const std::uint64_t skip = static_cast<std::uint64_t>(q);
        // The comparison is written as a subtraction so that v + skip cannot overflow.
        if (skip >= n - v) break;
        v += skip;
      }
      if (v >= n) break;
      // Past nnz, weight() is 0, so p2 is 0. Nothing is accepted there and order.nodes is never
      // indexed out of range.
      const double p2 = std::min(base * weight(v), 1.0);
      const double r2 = rng::unit_draw53(stream);
      // Thinning: accepting with probability p2 / p makes the overall chance p · p2 / p = p2. For
      // example, p = 0.5 and p2 = 0.2 accept with probability 0.4.
      if (r2 < p2 / p) push_checked(out, ordered_pair(order.nodes[u], order.nodes[v]));
      ++v;
      if (v >= n) break;
      p = p2;
      // A zero probability here means v and every later position have weight zero.
      if (p <= 0) break;
    }
  }
}

// Self loops are dropped and duplicate edges merged before degrees are taken. The null graph
// therefore follows the degrees of the simple graph, over n nodes.
std::vector<PairKey> rnd_graph(std::uint64_t n, std::span<const std::uint32_t> edge_from,
                               std::span<const std::uint32_t> edge_to, std::uint64_t seed) {
  const std::size_t m = std::min(edge_from.size(), edge_to.size());
  std::vector<PairKey> edges;
  edges.reserve(m);
  for (std::size_t i = 0; i < m; ++i) {
    const std::uint32_t a = edge_from[i], b = edge_to[i];
    if (a != b) edges.push_back(ordered_pair(a, b));
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  const DegreeOrder order = degree_order_of_pairs(edges);
  // Frees the edge list before sampling.
  std::vector<PairKey>().swap(edges);
  rng::Xoshiro256pp stream(seed);
  std::vector<PairKey> out;
  sample_expected_degree(n, order, stream, out);
  std::sort(out.begin(), out.end());
  return out;
}

// Each window draws from its own stream, seeded from (seed, k, replica), so results do not depend
// on how windows are spread across threads. An empty window yields an empty set.
std::vector<PairSet> t_rnd(std::uint64_t n, std::span<const PairSet> windows, std::uint64_t replica,
                           std::uint64_t seed) {
  return parallel_map<PairSet>(windows.size(), [&](std::size_t k) {
    PairSet out;
    if (windows[k].empty()) return out;
    rng::Xoshiro256pp stream(rng::window_replica_seed(seed, k, replica));
    sample_expected_degree(n, degree_order_of_pairs(windows[k]), stream, out);
    std::sort(out.begin(), out.end());
    return out;
  });
}

std::vector<PairKey> expected_degree_graph(std::span<const std::uint64_t> degrees, std::uint64_t seed) {
  std::vector<PairKey> out;
  const std::uint64_t n = degrees.size();
  std::uint64_t sum = 0;
  for (std::uint64_t d : degrees) sum += d;  // wraps, as the model's sum does
  if (n <= 1 || sum == 0) return out;
  if (n > (std::uint64_t{1} << 32)) throw std::bad_alloc();  // ids are 32-bit
  std::vector<std::pair<std::uint32_t, std::uint64_t>> nodes;
  for (std::size_t i = 0; i < degrees.size(); ++i)
    if (degrees[i] != 0) nodes.emplace_back(static_cast<std::uint32_t>(i), degrees[i]);
  const DegreeOrder order = order_nodes(std::move(nodes), sum);
  rng::Xoshiro256pp stream(seed);
  sample_expected_degree(n, order, stream, out);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace trakelo::social
