/*
 * Counts directed transitions between consecutive cells within each group, using one hash table
 * for all groups. It then emits the distinct edges sorted by (origin, destination).
 */
#include "preprocessing/od_edges.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <utility>

namespace trakelo {

OdEdges od_edge_counts_presorted_impl(std::span<const std::uint64_t> cells, std::span<const std::size_t> ends,
                                      bool drop_self_loops) {
  using Key = std::pair<std::uint64_t, std::uint64_t>;
  absl::flat_hash_map<Key, std::int64_t> table;
  std::size_t start = 0;
  for (std::size_t end : ends) {
    // The bound j + 1 < end keeps every edge inside its group, and groups of zero or one row add
    // nothing. For example, cells a, b, b, a with drop_self_loops set count a to b once and b to a
    // once.
    for (std::size_t j = start; j + 1 < end; ++j) {
      const std::uint64_t o = cells[j], d = cells[j + 1];
      if (drop_self_loops && o == d) continue;
      ++table[Key{o, d}];
    }
    start = end;
  }
  std::vector<std::pair<Key, std::int64_t>> entries(table.begin(), table.end());
  // Sorting the pairs lexicographically makes the output independent of hash-map order.
  std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  OdEdges out;
  out.origins.reserve(entries.size());
  out.destinations.reserve(entries.size());
  out.counts.reserve(entries.size());
  for (const auto& [k, c] : entries) {
    out.origins.push_back(k.first);
    out.destinations.push_back(k.second);
    out.counts.push_back(static_cast<std::uint64_t>(c));
  }
  return out;
}

}  // namespace trakelo
