#include "measures/evaluation/cpc.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "measures/evaluation/messages.h"
#include "utils/parallel.h"

namespace trakelo {

std::size_t link_shard(const FlowLink& link) {
  std::uint64_t h = link.first * 0x9E3779B97F4A7C15ULL;
  h ^= h >> 29;
  h += link.second;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 31;
  return static_cast<std::size_t>(h >> 58);
}
static_assert(kLinkShards == 64, "link_shard keeps the top 6 bits");

namespace {

constexpr std::size_t kRowChunk = std::size_t{1} << 16;
constexpr std::uint8_t kLeftOut = 0xFF;

// Rows are read in fixed chunks on the pool, each included row marked with
// its link's shard; then every shard takes its rows in row order, so the
// sums are those of one pass in row order however the work is split.
template <class Code>
Result<EdgeCounts> count_edges(const FlowSide& side) {
  const std::size_t n = side.origin.size();
  const Code* origin = side.origin.typed<Code>();
  const Code* destination = side.destination.typed<Code>();
  const double* weight = side.weight ? side.weight->typed<double>() : nullptr;
  const bool origin_nulls = side.origin.has_validity() && side.origin.null_count > 0;
  const bool destination_nulls = side.destination.has_validity() && side.destination.null_count > 0;
  const bool weight_nulls = weight && side.weight->has_validity() && side.weight->null_count > 0;
  auto weight_at = [&](std::size_t i) {
    if (!weight) return 1.0;
    return (weight_nulls && !side.weight->is_valid(i)) ? 0.0 : weight[i];
  };

  const std::size_t chunks = ceil_div(n, kRowChunk);
  std::vector<std::uint8_t> shard_of(n);
  std::vector<std::array<std::size_t, kLinkShards>> chunk_counts(chunks);
  const bool weights_ok = parallel_all_chunks(n, kRowChunk, [&](std::size_t b, std::size_t e) {
    auto& counts = chunk_counts[b / kRowChunk];
    counts.fill(0);
    for (std::size_t i = b; i < e; ++i) {
      const double w = weight_at(i);
      // Every row's weight is checked, also of rows left out below.
      if (!std::isfinite(w) || w < 0.0) return false;
      std::uint8_t k = kLeftOut;
      if (w != 0.0 && !(origin_nulls && !side.origin.is_valid(i)) &&
          !(destination_nulls && !side.destination.is_valid(i)) && origin[i] != destination[i]) {
        k = static_cast<std::uint8_t>(link_shard(FlowLink{origin[i], destination[i]}));
        ++counts[k];
      }
      shard_of[i] = k;
    }
    return true;
  });
  if (!weights_ok) return fail(msg::kFlowWeights);

  EdgeCounts out;
  for (std::size_t i = 0; i < n; ++i)
    if (shard_of[i] != kLeftOut) out.total += weight_at(i);

  // Rows of each shard, in row order: chunk by chunk, each chunk's rows of
  // a shard after those of the chunks before it.
  std::vector<std::size_t> shard_begin(kLinkShards + 1, 0);
  for (std::size_t k = 0; k < kLinkShards; ++k) {
    std::size_t at = shard_begin[k];
    for (auto& counts : chunk_counts) {
      const std::size_t c = counts[k];
      counts[k] = at;
      at += c;
    }
    shard_begin[k + 1] = at;
  }
  // The rows' links and weights themselves, so each shard reads its rows
  // in one sequential sweep.
  struct Flow {
    Code origin;
    Code destination;
    double weight;
  };
  std::vector<Flow> rows(shard_begin[kLinkShards]);
  parallel_chunks(n, kRowChunk, [&](std::size_t c, std::size_t b, std::size_t e) {
    auto& next = chunk_counts[c];
    for (std::size_t i = b; i < e; ++i)
      if (shard_of[i] != kLeftOut) rows[next[shard_of[i]]++] = Flow{origin[i], destination[i], weight_at(i)};
  });
  std::vector<std::uint8_t>().swap(shard_of);

  parallel_each(kLinkShards, [&](std::size_t k) {
    LinkShard& s = out.shards[k];
    for (std::size_t q = shard_begin[k]; q < shard_begin[k + 1]; ++q) {
      const Flow& f = rows[q];
      const FlowLink link{f.origin, f.destination};
      auto [it, inserted] = s.position.try_emplace(link, s.links.size());
      if (inserted) {
        s.links.push_back(link);
        s.weights.push_back(0.0);
      }
      s.weights[it->second] += f.weight;
    }
  });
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
  std::vector<std::size_t> shared(kLinkShards, 0);
  parallel_each(kLinkShards, [&](std::size_t k) {
    for (const FlowLink& link : a.shards[k].links) shared[k] += b.shards[k].position.contains(link) ? 1 : 0;
  });
  std::size_t s = 0;
  for (std::size_t v : shared) s += v;
  return static_cast<double>(s + s) / (static_cast<double>(links_a) + static_cast<double>(links_b));
}

double common_part_of_commuters_from_counts(const EdgeCounts& a, const EdgeCounts& b, double total_a,
                                            double total_b) {
  const double total = total_a + total_b;
  if (total == 0.0) return 0.0;
  const bool walk_b = b.size() < a.size();
  const EdgeCounts& walked = walk_b ? b : a;
  const EdgeCounts& other = walk_b ? a : b;
  // Shard by shard, links in order of first appearance, the shards' sums
  // added in shard order: the same bits on every run and thread count.
  std::vector<double> partial(kLinkShards, -0.0);
  parallel_each(kLinkShards, [&](std::size_t k) {
    const LinkShard& s = walked.shards[k];
    const LinkShard& o = other.shards[k];
    double sum = -0.0;
    for (std::size_t i = 0; i < s.links.size(); ++i) {
      auto it = o.position.find(s.links[i]);
      sum += std::min(s.weights[i], it == o.position.end() ? 0.0 : o.weights[it->second]);
    }
    partial[k] = sum;
  });
  double sum = -0.0;
  for (double v : partial) sum += v;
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
