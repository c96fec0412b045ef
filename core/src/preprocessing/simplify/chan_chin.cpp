// chan_chin: the shortest path over the union of the greedy forward wedge
// path and the one built on the reversed trajectory.
#include <algorithm>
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

  std::vector<std::vector<std::size_t>> adj(n);
  // Forward edges first, so they come first in every list.
  const auto add_edges = [&](const std::vector<std::size_t>& path) {
    for (std::size_t k = 0; k + 1 < path.size(); ++k) {
      const std::size_t u = path[k], v = path[k + 1];
      adj[u].push_back(v);
      adj[v].push_back(u);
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
    for (std::size_t v : adj[u]) {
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
