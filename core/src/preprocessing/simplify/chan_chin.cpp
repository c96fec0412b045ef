// chan_chin: the shortest path over the union of the greedy forward wedge
// path and the one built on the reversed trajectory.
#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>

#include "preprocessing/simplify/methods.h"

namespace trakelo::simplify {

void chan_chin(const Plane& p, double epsilon, std::vector<std::size_t>& kept) {
  const std::size_t n = p.size();
  const std::vector<std::size_t> forward = forward_wedge_path(p, epsilon);
  std::vector<double> rx(p.x.rbegin(), p.x.rend()), ry(p.y.rbegin(), p.y.rend());
  std::vector<std::size_t> backward = forward_wedge_path(Plane{rx, ry}, epsilon);
  for (std::size_t& b : backward) b = n - 1 - b;
  std::reverse(backward.begin(), backward.end());

  // Each position lies at most once on each path, so it has at most four
  // entries; flat lists of four keep insertion order without an allocation
  // per position. Forward edges go first, so they come first in every list.
  std::vector<std::array<std::size_t, 4>> adj(n);
  std::vector<std::uint8_t> degree(n, 0);
  const auto add_edges = [&](const std::vector<std::size_t>& path) {
    for (std::size_t k = 0; k + 1 < path.size(); ++k) {
      const std::size_t u = path[k], v = path[k + 1];
      adj[u][degree[u]++] = v;
      adj[v][degree[v]++] = u;
    }
  };
  add_edges(forward);
  add_edges(backward);

  std::vector<std::uint8_t> visited(n, 0);
  std::vector<std::size_t> parent(n, 0);
  std::deque<std::size_t> queue{0};
  visited[0] = 1;
  while (!queue.empty()) {
    const std::size_t u = queue.front();
    queue.pop_front();
    if (u == n - 1) break;
    for (std::uint8_t k = 0; k < degree[u]; ++k) {
      const std::size_t v = adj[u][k];
      if (visited[v]) continue;
      visited[v] = 1;
      parent[v] = u;
      queue.push_back(v);
    }
  }
  const std::size_t first = kept.size();
  for (std::size_t v = n - 1;; v = parent[v]) {
    kept.push_back(v);
    if (v == 0) break;
  }
  std::reverse(kept.begin() + static_cast<std::ptrdiff_t>(first), kept.end());
}

}  // namespace trakelo::simplify
