// DBSCAN with Euclidean distance over single-precision signature rows,
// neighbourhoods answered by a k-d tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "utils/result.h"

namespace trakelo {

// Rows of `dims` single-precision values, row-major.
struct FloatRows {
  std::vector<float> values;
  std::size_t dims = 0;
  std::size_t rows() const { return dims == 0 ? 0 : values.size() / dims; }
  const float* row(std::size_t r) const { return values.data() + r * dims; }
};

// A k-d tree over the rows (leaf size 16, split at the median of the widest
// dimension); each node keeps its bounding box to prune radius queries.
class KdTree {
 public:
  static constexpr std::size_t kLeafSize = 16;
  explicit KdTree(const FloatRows& rows);
  // Calls f(r) for every row within `radius` of point p (distance <= radius).
  template <class F>
  void radius_query(const float* p, double radius, F&& f) const;

 private:
  struct Node {
    std::size_t begin, end;   // positions in order_
    std::size_t left, right;  // children (0 for a leaf)
  };
  std::size_t build(std::size_t begin, std::size_t end);
  double box_distance2(std::size_t node, const float* p) const;
  double distance2(std::size_t r, const float* p) const;

  const FloatRows& rows_;
  std::vector<std::size_t> order_;
  std::vector<Node> nodes_;
  std::vector<float> lo_, hi_;  // per node, dims values each
};

// Cluster id 0, 1, ... in order of founding, or -1 for noise.
Result<std::vector<std::int64_t>> dbscan_labels(const FloatRows& rows, double epsilon, std::size_t min_cluster_size);

}  // namespace trakelo
