#include "measures/evaluation/cpc.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "measures/evaluation/messages.h"

namespace trakelo {

namespace {

template <class Code>
Result<EdgeCounts> count_edges(const FlowSide& side) {
  const std::size_t n = side.origin.size();
  const Code* origin = side.origin.typed<Code>();
  const Code* destination = side.destination.typed<Code>();
  const double* weight = side.weight ? side.weight->typed<double>() : nullptr;
  const bool origin_nulls = side.origin.has_validity() && side.origin.null_count > 0;
  const bool destination_nulls = side.destination.has_validity() && side.destination.null_count > 0;
  const bool weight_nulls = weight && side.weight->has_validity() && side.weight->null_count > 0;
  EdgeCounts out;
  for (std::size_t i = 0; i < n; ++i) {
    double w = 1.0;
    if (weight) {
      w = (weight_nulls && !side.weight->is_valid(i)) ? 0.0 : weight[i];
      // Every row's weight is checked, also of rows left out below.
      if (!std::isfinite(w) || w < 0.0) return fail(msg::kFlowWeights);
    }
    if (origin_nulls && !side.origin.is_valid(i)) continue;
    if (destination_nulls && !side.destination.is_valid(i)) continue;
    const Code o = origin[i];
    const Code d = destination[i];
    if (o == d || w == 0.0) continue;
    const FlowLink link{o, d};
    auto [it, inserted] = out.position.try_emplace(link, out.links.size());
    if (inserted) {
      out.links.push_back(link);
      out.weights.push_back(0.0);
    }
    out.weights[it->second] += w;
    out.total += w;
  }
  return out;
}

}  // namespace

Result<EdgeCounts> sparse_edge_counts(const FlowSide& side) {
  const std::size_t n = side.origin.size();
  if (side.destination.size() < n || (side.weight && side.weight->size() < n))
    return fail(msg::flow_lengths(side.name));
  if (side.origin.type != side.destination.type) internal_failure("origin and destination codes share one type");
  if (side.weight && side.weight->type != TypeId::Float64) internal_failure("flow weights are Float64");
  switch (side.origin.type) {
    case TypeId::UInt32:
      return count_edges<std::uint32_t>(side);
    case TypeId::UInt64:
      return count_edges<std::uint64_t>(side);
    default:
      internal_failure("flow codes are UInt32 or UInt64");
  }
}

double common_part_of_links_from_counts(const EdgeCounts& a, std::size_t links_a, const EdgeCounts& b) {
  const std::size_t links_b = b.size();
  if (links_a + links_b == 0) return 0.0;
  std::size_t shared = 0;
  for (const FlowLink& link : a.links) shared += b.position.contains(link) ? 1 : 0;
  return static_cast<double>(shared + shared) / (static_cast<double>(links_a) + static_cast<double>(links_b));
}

double common_part_of_commuters_from_counts(const EdgeCounts& a, const EdgeCounts& b, double total_a,
                                            double total_b) {
  const double total = total_a + total_b;
  if (total == 0.0) return 0.0;
  const EdgeCounts& walked = b.size() < a.size() ? b : a;
  const EdgeCounts& other = b.size() < a.size() ? a : b;
  // Links in order of first appearance, so the sum rounds the same way
  // on every run.
  double sum = -0.0;
  for (std::size_t i = 0; i < walked.size(); ++i) {
    const double* w = other.find(walked.links[i]);
    sum += std::min(walked.weights[i], w ? *w : 0.0);
  }
  return (sum + sum) / total;
}

namespace {

// Counts per distance class of one sample: a dense table when the classes
// are few next to the values, else only the classes that occur, so memory
// follows the input whatever the largest value.
class ClassCounts {
 public:
  ClassCounts(double classes, std::size_t values) {
    dense_ = classes <= static_cast<double>(values) * 2.0 + 4096.0;
    if (dense_) counts_.assign(static_cast<std::size_t>(classes), 0);
  }
  void add(double k) {
    if (dense_)
      ++counts_[static_cast<std::size_t>(k)];
    else
      ++sparse_[k + 0.0];  // -0.0 and +0.0 are one class
  }
  // The sum of min(count_a, count_b) over the classes, from -0.0 as every
  // class (at least one) were added in order; counts are whole numbers far
  // below 2^53, so the order of the additions does not matter.
  static double common(const ClassCounts& a, const ClassCounts& b) {
    double k = 0.0;  // -0.0 plus the first class's term
    if (a.dense_) {
      for (std::size_t c = 0; c < a.counts_.size(); ++c)
        k += static_cast<double>(std::min(a.counts_[c], b.counts_[c]));
      return k;
    }
    const bool a_smaller = a.sparse_.size() <= b.sparse_.size();
    const auto& walked = a_smaller ? a.sparse_ : b.sparse_;
    const auto& other = a_smaller ? b.sparse_ : a.sparse_;
    std::uint64_t shared = 0;
    for (const auto& [c, count] : walked)
      if (auto it = other.find(c); it != other.end()) shared += std::min(count, it->second);
    return k + static_cast<double>(shared);
  }

 private:
  bool dense_ = true;
  std::vector<std::uint64_t> counts_;
  absl::flat_hash_map<double, std::uint64_t> sparse_;
};

template <class F>
void for_each_present(const ColumnView& c, F&& f) {
  const double* v = c.typed<double>();
  const bool nulls = c.has_validity() && c.null_count > 0;
  for (std::size_t i = 0; i < c.size(); ++i)
    if (!nulls || c.is_valid(i)) f(v[i]);
}

}  // namespace

double common_part_of_commuters_distance(const ColumnView& values_a, const ColumnView& values_b) {
  double n = -0.0;
  for_each_present(values_a, [&](double v) { n += v; });
  if (values_a.size() == 0 || values_b.size() == 0 || n == 0.0) return 0.0;
  double m = -std::numeric_limits<double>::infinity();
  auto take_max = [&](double v) {
    if (v > m) m = v;
  };
  for_each_present(values_a, take_max);
  for_each_present(values_b, take_max);
  if (!(m > 0.0) || !std::isfinite(m)) return 0.0;
  const double classes = std::ceil(m * 0.5);
  const double last = classes - 1.0;
  ClassCounts ca(classes, values_a.size() + values_b.size());
  ClassCounts cb(classes, values_a.size() + values_b.size());
  auto counter = [&](ClassCounts& counts) {
    return [&, last](double v) {
      if (std::isfinite(v) && v >= 0.0) counts.add(std::min(std::floor(v * 0.5), last));
    };
  };
  for_each_present(values_a, counter(ca));
  for_each_present(values_b, counter(cb));
  return ClassCounts::common(ca, cb) / n;
}

}  // namespace trakelo
