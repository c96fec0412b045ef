// Shared vocabulary of the co-presence networks: a pair of user codes packed
// into one word (first member in the high half, so word order is (first,
// second) order), per-window pair sets kept sorted and unique, and the
// flattened windowed edge set every function of the family exchanges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace trakelo::social {

using PairKey = std::uint64_t;

inline constexpr PairKey pack_pair(std::uint32_t a, std::uint32_t b) {
  return (static_cast<std::uint64_t>(a) << 32) | b;
}
// The unordered pair {a, b} as (smaller, larger).
inline constexpr PairKey ordered_pair(std::uint32_t a, std::uint32_t b) {
  return a < b ? pack_pair(a, b) : pack_pair(b, a);
}
inline constexpr std::uint32_t pair_first(PairKey k) { return static_cast<std::uint32_t>(k >> 32); }
inline constexpr std::uint32_t pair_second(PairKey k) { return static_cast<std::uint32_t>(k); }

// One window's pairs, ascending and without repeats.
using PairSet = std::vector<PairKey>;

// Per-window pair sets in window order and each window's start time.
struct TemporalEvents {
  std::vector<PairSet> windows;
  std::vector<std::int64_t> window_starts_ms;
};

// The windowed edge set before it becomes Arrow arrays.
struct WindowedEdges {
  std::vector<std::int64_t> window_starts_ms;
  std::vector<std::uint64_t> edge_offsets;
  std::vector<std::uint32_t> edge_from;
  std::vector<std::uint32_t> edge_to;
};

// Distinct pair keys, ascending, with the number of times each occurred.
struct PairCounts {
  std::vector<PairKey> keys;
  std::vector<std::uint64_t> counts;
};

// Aggregated graph: one edge per distinct pair, ascending.
template <class Weight>
struct WeightedEdges {
  std::vector<std::uint32_t> edge_from;
  std::vector<std::uint32_t> edge_to;
  std::vector<Weight> weight;
};

WindowedEdges flatten_events(const TemporalEvents& events);

// Sorts the keys (in parallel) and counts repeats.
PairCounts count_pairs(std::vector<PairKey>&& keys);
// Concatenation of every window's pairs.
std::vector<PairKey> concat_windows(std::span<const PairSet> windows);
// count / max(W, 1) per pair (in double precision, then rounded to Weight).
template <class Weight>
WeightedEdges<Weight> weighted_from_counts(const PairCounts& counts, std::size_t n_windows) {
  WeightedEdges<Weight> out;
  const std::size_t n = counts.keys.size();
  out.edge_from.resize(n);
  out.edge_to.resize(n);
  out.weight.resize(n);
  const double denom = static_cast<double>(n_windows > 1 ? n_windows : 1);
  for (std::size_t i = 0; i < n; ++i) {
    out.edge_from[i] = pair_first(counts.keys[i]);
    out.edge_to[i] = pair_second(counts.keys[i]);
    out.weight[i] = static_cast<Weight>(static_cast<double>(counts.counts[i]) / denom);
  }
  return out;
}
inline WeightedEdges<float> aggregate_from_counts(const PairCounts& counts, std::size_t n_windows) {
  return weighted_from_counts<float>(counts, n_windows);
}
// Number of windows holding each pair, then its weight.
WeightedEdges<float> aggregate(std::span<const PairSet> windows);

}  // namespace trakelo::social
