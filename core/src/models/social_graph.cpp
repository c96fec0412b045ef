/*
 * Builds undirected graphs in compressed row form, where node v's neighbors are
 * neighbors[starts[v] .. starts[v + 1]). One builder keeps each in-range edge that is not a loop,
 * once in each direction. The other places n points uniformly in the unit square from a seeded
 * stream and links the pairs within radius. Both builders count degrees into starts[v + 1] and
 * turn them into offsets with a running sum.
 */
#include "models/social_graph.h"

#include <algorithm>
#include <utility>

#include "utils/memory_fit.h"
#include "utils/random.h"

namespace trakelo {

namespace {

// Offsets from per-node degrees counted in starts[v + 1].
void accumulate_starts(std::vector<std::int64_t>& starts) {
  // After the sum, starts[v] is the total degree of the nodes before v, and starts[0] stays 0.
  for (std::size_t v = 1; v < starts.size(); ++v) starts[v] += starts[v - 1];
}

std::vector<std::int64_t> empty_starts(std::uint64_t n) {
  // The offsets, and as many Python ints in the list form.
  require_fits_in_memory(n, 5 * sizeof(std::int64_t));
  return std::vector<std::int64_t>(static_cast<std::size_t>(n) + 1, 0);
}

}  // namespace

SocialGraphCsr edges_to_csr(std::span<const std::int64_t> srcs, std::span<const std::int64_t> dsts,
                            std::uint64_t n) {
  SocialGraphCsr g;
  g.neighbor_starts = empty_starts(n);
  const std::size_t m = std::min(srcs.size(), dsts.size());
  std::vector<std::pair<std::int64_t, std::int64_t>> arcs;
  arcs.reserve(2 * m);
  auto inside = [n](std::int64_t v) { return v >= 0 && static_cast<std::uint64_t>(v) < n; };
  for (std::size_t k = 0; k < m; ++k) {
    const std::int64_t s = srcs[k], d = dsts[k];
    // Endpoints outside [0, n) and self-loops are dropped without error; extra entries of the
    // longer column are ignored.
    if (!inside(s) || !inside(d) || s == d) continue;
    arcs.emplace_back(s, d);
    arcs.emplace_back(d, s);
  }
  std::sort(arcs.begin(), arcs.end());
  // Sorting groups each node's arcs in ascending neighbor order, and unique drops edges that are
  // repeated or given both ways. For n = 3 and edges (0,1), (1,0), (1,2), the starts 0,1,2,1
  // become 0,1,3,4 and the neighbors are 1,0,2,1.
  arcs.erase(std::unique(arcs.begin(), arcs.end()), arcs.end());
  g.neighbors.reserve(arcs.size());
  for (const auto& [s, d] : arcs) {
    ++g.neighbor_starts[static_cast<std::size_t>(s) + 1];
    g.neighbors.push_back(d);
  }
  accumulate_starts(g.neighbor_starts);
  return g;
}

SocialGraphCsr random_geometric_graph(std::uint64_t n, std::uint64_t seed, double radius) {
  SocialGraphCsr g;
  g.neighbor_starts = empty_starts(n);
  if (n == 0) return g;
  const std::size_t count = static_cast<std::size_t>(n);
  rng::Xoshiro256pp stream(seed);
  std::vector<double> x(count), y(count);
  // All x coordinates are drawn before all y, and the seed fixes the points in that order.
  for (double& v : x) v = rng::unit_draw(stream);
  for (double& v : y) v = rng::unit_draw(stream);
  // No fused multiply-add here (the core is built without FMA), so each
  // square is rounded on its own before the sum.
  const double r2 = radius * radius;
  std::vector<std::vector<std::int64_t>> lists(count);
  for (std::size_t k = 0; k < count; ++k) {
    for (std::size_t l = k + 1; l < count; ++l) {
      const double dx = x[k] - x[l], dy = y[k] - y[l];
      // Points exactly radius apart are linked. Because k rises, every list comes out in ascending
      // neighbor order.
      if (dx * dx + dy * dy <= r2) {
        lists[k].push_back(static_cast<std::int64_t>(l));
        lists[l].push_back(static_cast<std::int64_t>(k));
      }
    }
  }
  for (std::size_t v = 0; v < count; ++v) g.neighbor_starts[v + 1] = static_cast<std::int64_t>(lists[v].size());
  accumulate_starts(g.neighbor_starts);
  g.neighbors.reserve(static_cast<std::size_t>(g.neighbor_starts.back()));
  for (auto& l : lists) g.neighbors.insert(g.neighbors.end(), l.begin(), l.end());
  return g;
}

}  // namespace trakelo
