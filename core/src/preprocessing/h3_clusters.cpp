/*
 * Labels each group's points by connected clusters of dense H3 cells. The entry point checks its
 * inputs, converts every row to a cell once, then runs one group per pool task. Each task counts
 * the points in each cell, keeps cells with at least min_samples points, joins dense grid
 * neighbours with a union-find, and numbers the components largest first. Groups write disjoint
 * row ranges of one shared label array. After the library rejects a cell, a shared flag makes the
 * groups not yet started skip their work.
 */
#include "preprocessing/h3_clusters.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>

#include "preprocessing/messages.h"
#include "utils/h3/h3.h"
#include "utils/parallel.h"

namespace trakelo {

namespace {

// Holds the number of points in a cell or component and the smallest row holding one of them; that
// row breaks ties between components of equal size.
struct CellStats {
  std::uint64_t count = 0;
  std::size_t first_row = 0;
};

class UnionFind {
 public:
  explicit UnionFind(std::size_t n) : parent_(n), rank_(n, 0) { std::iota(parent_.begin(), parent_.end(), 0); }
  // Walks up to the root, then points every node on the path straight at it, so later finds are
  // short.
  std::size_t find(std::size_t x) {
    std::size_t root = x;
    while (parent_[root] != root) root = parent_[root];
    while (parent_[x] != root) x = std::exchange(parent_[x], root);
    return root;
  }
  void unite(std::size_t a, std::size_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    // Hangs the lower-ranked tree under the other one; a rank grows only when two equal ranks
    // meet.
    if (rank_[a] < rank_[b]) std::swap(a, b);
    parent_[b] = a;
    if (rank_[a] == rank_[b]) ++rank_[a];
  }

 private:
  std::vector<std::size_t> parent_;
  std::vector<std::uint8_t> rank_;
};

// Labels rows [s, e) into out[s..e); false when the library refuses a cell.
bool cluster_cell_range(std::span<const std::uint64_t> cells, std::size_t s, std::size_t e, std::uint64_t min_samples,
                        std::span<std::int32_t> out) {
  absl::flat_hash_map<std::uint64_t, CellStats> stats;
  for (std::size_t i = s; i < e; ++i) {
    // try_emplace stores i only for a cell's first row, because later rows find the existing
    // entry.
    auto [it, fresh] = stats.try_emplace(cells[i], CellStats{0, i});
    ++it->second.count;
  }
  absl::flat_hash_map<std::uint64_t, std::size_t> dense;  // cell -> dense number
  std::vector<std::uint64_t> dense_cells;
  for (const auto& [cell, st] : stats)
    if (st.count >= min_samples) {
      dense.emplace(cell, dense_cells.size());
      dense_cells.push_back(cell);
    }
  if (dense_cells.empty()) return true;
  UnionFind uf(dense_cells.size());
  h3::Disk1 disk;
  for (std::size_t d = 0; d < dense_cells.size(); ++d) {
    // Fills the cell's ring-1 neighbourhood; only neighbours that are themselves dense get united.
    if (!h3::grid_disk1(dense_cells[d], disk)) return false;
    for (int k = 0; k < disk.count; ++k)
      if (auto it = dense.find(disk.cells[k]); it != dense.end()) uf.unite(d, it->second);
  }
  absl::flat_hash_map<std::size_t, CellStats> components;  // root -> stats
  for (std::size_t d = 0; d < dense_cells.size(); ++d) {
    const CellStats& st = stats.at(dense_cells[d]);
    auto [it, fresh] = components.try_emplace(uf.find(d), st);
    if (!fresh) {
      it->second.count += st.count;
      it->second.first_row = std::min(it->second.first_row, st.first_row);
    }
  }
  std::vector<std::pair<std::size_t, CellStats>> order(components.begin(), components.end());
  // Sorting by count and then by first row makes labels independent of hash-map order. For
  // example, two components of 7 points first seen at rows 12 and 3: the one starting at row 3
  // gets the lower label.
  std::sort(order.begin(), order.end(), [](const auto& x, const auto& y) {
    if (x.second.count != y.second.count) return x.second.count > y.second.count;
    return x.second.first_row < y.second.first_row;
  });
  absl::flat_hash_map<std::size_t, std::int32_t> label_of_root;
  for (std::size_t k = 0; k < order.size(); ++k) label_of_root.emplace(order[k].first, static_cast<std::int32_t>(k));
  for (std::size_t i = s; i < e; ++i)
    if (auto it = dense.find(cells[i]); it != dense.end()) out[i] = label_of_root.at(uf.find(it->second));
  return true;
}

}  // namespace

Result<std::vector<std::int32_t>> h3_connected_components(std::span<const double> lat, std::span<const double> lng,
                                                          std::span<const std::size_t> group_ends, int res,
                                                          std::uint64_t min_samples) {
  if (lat.size() != lng.size()) return fail(msg::kH3ClusterLatLngLength);
  if (min_samples == 0) return fail(msg::kMinSamplesZero);
  const std::size_t n = lat.size();
  const std::size_t last = group_ends.empty() ? 0 : group_ends.back();
  // An empty group_ends passes only when the input is empty. Equal neighbouring ends form empty
  // groups, which cluster_cell_range treats as having no dense cells.
  if (last != n || !std::is_sorted(group_ends.begin(), group_ends.end())) return fail(msg::kGroupEndsSortedToLength);
  const std::vector<std::uint64_t> cells = h3::batch_latlng_to_cells(lat, lng, res);
  if (auto bad = std::find(cells.begin(), cells.end(), h3::kNoCell); bad != cells.end()) {
    const auto row = static_cast<std::size_t>(bad - cells.begin());
    return fail(msg::invalid_lat_lng_row(row, lat[row], lng[row]));
  }
  std::vector<std::int32_t> labels(n, -1);
  std::atomic<bool> failed{false};
  parallel_each(group_ends.size(), [&](std::size_t g) {
    if (failed.load(std::memory_order_relaxed)) return;
    const std::size_t s = g == 0 ? 0 : group_ends[g - 1];
    if (!cluster_cell_range(cells, s, group_ends[g], min_samples, labels)) failed.store(true);
  });
  if (failed.load()) return fail(msg::kInvalidGeneratedCell);
  return labels;
}

}  // namespace trakelo
