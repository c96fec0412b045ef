/*
 * Finds density-based clusters among fixed-width float rows. KdTree is built once over the rows.
 * Its nodes are stored in creation order with the root at 0, and each owns a range of order_ and a
 * bounding box in lo_/hi_. radius_query walks the tree with an explicit stack and skips boxes
 * farther away than the radius. dbscan_labels validates its inputs, then grows clusters
 * breadth-first and asks the tree for each row's neighbourhood at most once.
 */
#include "trajectory/shape_cluster.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include "trajectory/messages.h"

namespace trakelo {

KdTree::KdTree(const FloatRows& rows) : rows_(rows), order_(rows.rows()) {
  for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
  if (!order_.empty()) build(0, order_.size());
}

std::size_t KdTree::build(std::size_t begin, std::size_t end) {
  const std::size_t d = rows_.dims;
  const std::size_t id = nodes_.size();
  // The node's box is appended before recursing, so node id owns slot id * dims in lo_ and hi_.
  nodes_.push_back({begin, end, 0, 0});
  lo_.resize(lo_.size() + d, std::numeric_limits<float>::infinity());
  hi_.resize(hi_.size() + d, -std::numeric_limits<float>::infinity());
  float* lo = lo_.data() + id * d;
  float* hi = hi_.data() + id * d;
  for (std::size_t i = begin; i < end; ++i) {
    const float* r = rows_.row(order_[i]);
    for (std::size_t k = 0; k < d; ++k) {
      lo[k] = std::min(lo[k], r[k]);
      hi[k] = std::max(hi[k], r[k]);
    }
  }
  // Ranges of at most 16 rows stay leaves. Larger ones split on the dimension with the largest
  // extent.
  if (end - begin <= kLeafSize) return id;
  std::size_t axis = 0;
  float widest = -1.0f;
  for (std::size_t k = 0; k < d; ++k)
    if (hi[k] - lo[k] > widest) {
      widest = hi[k] - lo[k];
      axis = k;
    }
  if (!(widest > 0.0f)) return id;  // all rows equal: a leaf, however large
  const std::size_t mid = begin + (end - begin) / 2;
  // nth_element puts the median row at mid, with rows no larger on that axis before it. This gives
  // halves of (end - begin) / 2 rows and the rest.
  std::nth_element(order_.begin() + static_cast<std::ptrdiff_t>(begin), order_.begin() + static_cast<std::ptrdiff_t>(mid),
                   order_.begin() + static_cast<std::ptrdiff_t>(end), [&](std::size_t a, std::size_t b) {
                     return rows_.row(a)[axis] < rows_.row(b)[axis];
                   });
  const std::size_t left = build(begin, mid);
  const std::size_t right = build(mid, end);
  // nodes_[id] is looked up again here because the recursive calls may have reallocated nodes_,
  // lo_ and hi_.
  nodes_[id].left = left;
  nodes_[id].right = right;
  return id;
}

double KdTree::box_distance2(std::size_t node, const float* p) const {
  const std::size_t d = rows_.dims;
  const float* lo = lo_.data() + node * d;
  const float* hi = hi_.data() + node * d;
  double s = 0.0;
  for (std::size_t k = 0; k < d; ++k) {
    const double below = static_cast<double>(lo[k]) - p[k];
    const double above = static_cast<double>(p[k]) - hi[k];
    // The gap in a dimension is zero when p lies within the box's extent, so the sum is the
    // squared distance to the nearest point of the box.
    const double g = std::max({below, above, 0.0});
    s += g * g;
  }
  return s;
}

double KdTree::distance2(std::size_t r, const float* p) const {
  const float* q = rows_.row(r);
  double s = 0.0;
  for (std::size_t k = 0; k < rows_.dims; ++k) {
    const double g = static_cast<double>(q[k]) - p[k];
    s += g * g;
  }
  return s;
}

template <class F>
void KdTree::radius_query(const float* p, double radius, F&& f) const {
  if (nodes_.empty()) return;
  const double r2 = radius * radius;
  std::size_t stack[128];
  std::size_t top = 0;
  stack[top++] = 0;
  while (top > 0) {
    const Node& n = nodes_[stack[--top]];
    // Children always have larger ids than the root 0, so left == 0 marks only leaves.
    if (n.left == 0) {
      for (std::size_t i = n.begin; i < n.end; ++i)
        if (distance2(order_[i], p) <= r2) f(order_[i]);
      continue;
    }
    // Depth is about log2(rows / 16): 128 slots are never reached.
    if (box_distance2(n.right, p) <= r2) stack[top++] = n.right;
    if (box_distance2(n.left, p) <= r2) stack[top++] = n.left;
  }
}

Result<std::vector<std::int64_t>> dbscan_labels(const FloatRows& rows, double epsilon, std::size_t min_cluster_size) {
  const std::size_t n = rows.rows();
  if (n == 0) return std::vector<std::int64_t>{};
  if (min_cluster_size < 2) return fail(msg::kMinClusterSize);
  if (epsilon <= 0.0) return fail(msg::kEpsilonNotPositive);
  if (std::isnan(epsilon)) return fail(msg::kEpsilonNaN);
  // The radius is the float-rounded epsilon, which matches the precision of the rows. An epsilon
  // that rounds to 0 in float is refused.
  const float tolerance = static_cast<float>(epsilon);
  if (tolerance == 0.0f) return fail(msg::kToleranceZero);
  for (float v : rows.values)
    if (!std::isfinite(v)) return fail(msg::kSignatureNotFinite);
  const double radius = tolerance;
  const KdTree tree(rows);
  constexpr std::int64_t kNone = -1;
  std::vector<std::int64_t> label(n, kNone);
  // 0 = not yet queried, 1 = core, 2 = not core.
  std::vector<std::uint8_t> kind(n, 0);
  std::vector<std::size_t> neighbours;
  auto query = [&](std::size_t r) {
    neighbours.clear();
    tree.radius_query(rows.row(r), radius, [&](std::size_t q) { neighbours.push_back(q); });
    // The neighbourhood includes the row itself. With min_cluster_size 3, a row plus two others
    // within the radius makes a core row.
    kind[r] = neighbours.size() >= min_cluster_size ? 1 : 2;
    return kind[r] == 1;
  };
  std::deque<std::size_t> queue;
  std::int64_t next_id = 0;
  for (std::size_t r = 0; r < n; ++r) {
    // Rows already in a cluster or already queried are skipped. A row queried as not core keeps -1
    // here but can still be claimed later by another cluster's core.
    if (label[r] != kNone || kind[r] != 0) continue;
    if (!query(r)) continue;
    const std::int64_t id = next_id++;
    label[r] = id;
    // claim reads the shared neighbours buffer, so it must run right after the query that filled
    // it.
    auto claim = [&] {
      for (std::size_t q : neighbours)
        if (label[q] == kNone) {
          label[q] = id;
          queue.push_back(q);
        }
    };
    claim();
    while (!queue.empty()) {
      const std::size_t q = queue.front();
      queue.pop_front();
      // A row already found not to be a core row cannot grow the cluster.
      if (kind[q] == 2) continue;
      if (query(q)) claim();
    }
  }
  return label;
}

}  // namespace trakelo
