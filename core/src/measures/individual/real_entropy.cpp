#include "measures/individual/real_entropy.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "utils/parallel.h"

namespace trakelo {

namespace {

// Match values by dynamic programming over pairs (i, j), i < j: cell(i, j) is
// one more than the length of the common run ending at i-1 and j-1, and
// needs only cell(i-1, j-1), so two rolling rows suffice. `Counter` is wide
// enough for any run in the sequence.
template <class Counter>
double entropy_with(std::span<const std::uint32_t> x) {
  const std::size_t m = x.size();
  std::vector<Counter> best(m, 1), prev(m, 1), cur(m, 1);
  const std::uint32_t* xs = x.data();
  for (std::size_t i = 1; i + 1 < m; ++i) {
    const std::uint32_t xi = xs[i - 1];
    const Counter* p = prev.data();
    Counter* c = cur.data();
    Counter* b = best.data();
    for (std::size_t j = i + 1; j < m; ++j) {
      const Counter v = (xs[j - 1] == xi) ? static_cast<Counter>(p[j - 1] + 1) : Counter{1};
      c[j] = v;
      b[j] = v > b[j] ? v : b[j];
    }
    prev.swap(cur);
  }
  std::uint64_t sum = 0;
  for (Counter v : best) sum += v;
  return (static_cast<double>(m) / static_cast<double>(sum)) * std::log2(static_cast<double>(m));
}

}  // namespace

double kontoyiannis_entropy(std::span<const std::uint32_t> codes) {
  if (codes.size() < 2) return 0.0;
  if (codes.size() < std::numeric_limits<std::uint32_t>::max()) return entropy_with<std::uint32_t>(codes);
  return entropy_with<std::uint64_t>(codes);
}

std::vector<double> real_entropy_users(std::span<const std::uint32_t> codes, std::span<const Range> ranges,
                                       bool normalized) {
  return parallel_map<double>(ranges.size(), [&](std::size_t g) {
    const auto [start, end] = ranges[g];
    const std::size_t m = end - start;
    const double s = kontoyiannis_entropy(codes.subspan(start, m));
    if (!normalized) return s;
    if (m <= 1) return 0.0;
    return std::clamp(s / std::log2(static_cast<double>(m)), 0.0, 1.0);
  });
}

double fano_predictability(double entropy, std::uint64_t distinct) {
  if (distinct < 2) return 1.0;
  const double n = static_cast<double>(distinct);
  const double l = std::log2(n);
  double t = entropy;
  if (t < 0.0) t = 0.0;
  if (t > l) t = l;
  if (std::fabs(t) <= 1e-8) return 1.0;
  if (std::fabs(t - l) <= l * 1e-5 + 1e-8) return 1.0 / n;
  const double log_rest = std::log2(n - 1.0);
  double lo = 1.0 / n, hi = 1.0;
  for (int iter = 0; iter < 100; ++iter) {
    const double mid = (lo + hi) * 0.5;
    const double v = std::clamp(mid, 1e-12, 0.999999999999);
    const double f = log_rest * (1.0 - v) - (v * std::log2(v) + (1.0 - v) * std::log2(1.0 - v)) - t;
    if (std::fabs(f) < 1e-8) return mid;
    if (f > 0.0) lo = mid;
    else hi = mid;
  }
  return (lo + hi) * 0.5;
}

PredictabilityColumns trajectory_predictability_batch(std::span<const std::uint32_t> codes,
                                                      std::span<const Range> ranges) {
  auto records = parallel_map<PredictabilityRecord>(ranges.size(), [&](std::size_t g) {
    const auto [start, end] = ranges[g];
    const std::size_t m = end - start;
    PredictabilityRecord r;
    if (m == 0) return r;
    const auto seq = codes.subspan(start, m);
    absl::flat_hash_set<std::uint32_t> seen;
    seen.reserve(m);
    for (std::uint32_t c : seq) seen.insert(c);
    r.distinct = seen.size();
    r.length = m;
    r.entropy = kontoyiannis_entropy(seq);
    r.predictability = fano_predictability(r.entropy, r.distinct);
    return r;
  });
  PredictabilityColumns out;
  out.entropy.resize(records.size());
  out.predictability.resize(records.size());
  out.distinct.resize(records.size());
  out.length.resize(records.size());
  for (std::size_t g = 0; g < records.size(); ++g) {
    out.entropy[g] = records[g].entropy;
    out.predictability[g] = records[g].predictability;
    out.distinct[g] = records[g].distinct;
    out.length[g] = records[g].length;
  }
  return out;
}

}  // namespace trakelo
