#include "measures/individual/real_entropy.h"

#include <absl/container/flat_hash_map.h>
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

// The same match values in linear time for long sequences. Λ_j - 1 is the
// length of the longest suffix of x_0..x_{j-1} that also ends at an earlier
// position, which is the length of the suffix link of the whole prefix in
// its suffix automaton. Transitions live in one hash map keyed by (state,
// symbol); each state also chains its transition records so that a clone
// can copy them.
class SuffixAutomaton {
 public:
  explicit SuffixAutomaton(std::size_t capacity) {
    len_.reserve(2 * capacity + 1);
    link_.reserve(2 * capacity + 1);
    head_.reserve(2 * capacity + 1);
    edges_.reserve(3 * capacity);
    next_.reserve(3 * capacity);
    new_state(0, kNone);
  }

  // Appends one symbol; returns the length of the new prefix's suffix link.
  std::uint64_t extend(std::uint32_t c) {
    const std::uint32_t cur = new_state(len_[last_] + 1, kNone);
    std::uint32_t p = last_;
    while (p != kNone && !find(p, c)) {
      add(p, c, cur);
      p = link_[p];
    }
    if (p == kNone) {
      link_[cur] = 0;
    } else {
      const std::uint32_t q = *find(p, c);
      if (len_[p] + 1 == len_[q]) {
        link_[cur] = q;
      } else {
        const std::uint32_t clone = new_state(len_[p] + 1, link_[q]);
        for (std::uint32_t e = head_[q]; e != kNone; e = edges_[e].next) {
          const std::uint32_t symbol = edges_[e].symbol;
          add(clone, symbol, *find(q, symbol));
        }
        while (p != kNone) {
          auto it = next_.find(key(p, c));
          if (it == next_.end() || it->second != q) break;
          it->second = clone;
          p = link_[p];
        }
        link_[q] = clone;
        link_[cur] = clone;
      }
    }
    last_ = cur;
    return len_[link_[cur]];
  }

 private:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  struct EdgeRecord {
    std::uint32_t symbol;
    std::uint32_t next;
  };
  static std::uint64_t key(std::uint32_t state, std::uint32_t c) {
    return (static_cast<std::uint64_t>(state) << 32) | c;
  }
  std::uint32_t new_state(std::uint64_t len, std::uint32_t link) {
    len_.push_back(len);
    link_.push_back(link);
    head_.push_back(kNone);
    return static_cast<std::uint32_t>(len_.size() - 1);
  }
  const std::uint32_t* find(std::uint32_t state, std::uint32_t c) const {
    auto it = next_.find(key(state, c));
    return it == next_.end() ? nullptr : &it->second;
  }
  void add(std::uint32_t state, std::uint32_t c, std::uint32_t target) {
    next_.emplace(key(state, c), target);
    edges_.push_back(EdgeRecord{c, head_[state]});
    head_[state] = static_cast<std::uint32_t>(edges_.size() - 1);
  }

  std::vector<std::uint64_t> len_;
  std::vector<std::uint32_t> link_;
  std::vector<std::uint32_t> head_;
  std::vector<EdgeRecord> edges_;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> next_;
  std::uint32_t last_ = 0;
};

double entropy_by_automaton(std::span<const std::uint32_t> x) {
  const std::size_t m = x.size();
  SuffixAutomaton sam(m);
  std::uint64_t sum = 1;  // Λ_0
  for (std::size_t j = 1; j < m; ++j) sum += 1 + sam.extend(x[j - 1]);
  return (static_cast<double>(m) / static_cast<double>(sum)) * std::log2(static_cast<double>(m));
}

// Below about this length the quadratic table is faster than the automaton.
constexpr std::size_t kAutomatonMinLength = 48;

}  // namespace

double kontoyiannis_entropy(std::span<const std::uint32_t> codes) {
  if (codes.size() < 2) return 0.0;
  if (codes.size() >= kAutomatonMinLength && codes.size() < std::numeric_limits<std::uint32_t>::max() / 4)
    return entropy_by_automaton(codes);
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
