// Next-location models: per user, an order-k Markov model over its location
// sequence, stored as a context trie (the path from the root reads the
// context backwards from the most recent location), answered with backoff to
// the longest matching recent context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "utils/result.h"

namespace trakelo {

// At most this many distinct locations per user (16-bit dense ids).
inline constexpr std::uint64_t kMaxDenseLocations = 65536;

struct TrieNode {
  std::vector<std::pair<std::uint16_t, std::uint32_t>> children;  // (dense id, node index), insertion order
  std::vector<std::pair<std::uint16_t, std::uint32_t>> counts;    // (dense id, count), insertion order
};

struct MarkovLocationModel {
  std::vector<std::uint32_t> codes;  // location code by dense id
  std::vector<TrieNode> nodes;       // node 0 is the root
  std::uint64_t order = 0;
  bool backoff = true;
};

// One model per entry of `ends`; user u's sequence is
// location_codes[sorted_indices[p]] for its positions p (oldest first).
// Checks every index against location_codes, then the layout of `ends`.
Result<std::vector<MarkovLocationModel>> markov_fit_indexed(std::span<const std::uint32_t> location_codes,
                                                            std::span<const std::size_t> sorted_indices,
                                                            std::span<const std::size_t> ends, std::uint64_t order,
                                                            bool backoff);

struct NextLocationPredictions {
  std::vector<std::uint32_t> codes;
  std::vector<double> probs;
  std::vector<std::uint64_t> user_starts;
  std::vector<std::uint64_t> user_ends;
};

// User i's context is context_codes[context_starts[i] .. context_ends[i]),
// most recent last; up to top_k candidates per user, most frequent first
// (ties by ascending code).
Result<NextLocationPredictions> next_location_predict_batch(std::span<const MarkovLocationModel> models,
                                                            std::span<const std::uint32_t> context_codes,
                                                            std::span<const std::size_t> context_starts,
                                                            std::span<const std::size_t> context_ends,
                                                            std::uint64_t top_k);

}  // namespace trakelo
