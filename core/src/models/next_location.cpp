/*
 * Fits one context trie per user over that user's location sequence, and answers top-k
 * next-location queries from those tries. Fitting maps each user's codes to 16-bit dense ids in
 * order of first appearance. Then, for every position, it counts the next location at the root and
 * at each node along the path of up to order preceding locations, most recent first. Users are
 * fitted in parallel, and each thread reuses one scratch of hash lookups that is cleared for every
 * user. Prediction walks a context down the same path, ranks the reached node's counts and divides
 * each by the node's total.
 */
#include "models/next_location.h"

#include <absl/container/flat_hash_map.h>
#include <oneapi/tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <atomic>

#include "layout/validate.h"
#include "models/diary_messages.h"
#include "utils/parallel.h"

namespace trakelo {

namespace {

using Pair = std::pair<std::uint16_t, std::uint32_t>;

// The pair labelled `id` in an insertion-ordered list, or nullptr.
template <class List>
auto* find_label(List& list, std::uint16_t id) {
  // A linear scan that returns the first match; a label appears at most once in a node's list, so
  // the first match is the only one.
  for (auto& p : list)
    if (p.first == id) return &p;
  // A null pointer of the element's pointer type, so both returns have the type of &p, which is
  // const when the list is const.
  return static_cast<decltype(&list[0])>(nullptr);
}

// Lookups while fitting: (node, dense id) -> the node's child and count
// entries. A busy root has thousands of labels; the stored lists stay in
// insertion order for the scans of prediction.
struct FitScratch {
  // Marks a child or count entry that has not been created yet.
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};
  struct Slot {
    std::uint32_t child = kNone;
    std::uint32_t count = kNone;
  };
  absl::flat_hash_map<std::uint32_t, std::uint16_t> dense;
  absl::flat_hash_map<std::uint64_t, Slot> slots;
  std::vector<std::uint16_t> q;

  // Packs the node into the high bits and the 16-bit id into the low ones, so each (node, id) pair
  // gets its own key. A missing key is default-inserted with both entries set to kNone.
  Slot& slot(std::uint32_t node, std::uint16_t id) { return slots[(std::uint64_t{node} << 16) | id]; }
};

void count_next(MarkovLocationModel& m, FitScratch& w, std::uint32_t node, std::uint16_t next) {
  FitScratch::Slot& s = w.slot(node, next);
  TrieNode& n = m.nodes[node];
  // First sighting of next at this node: its count entry goes at the end of the node's list and
  // its position is remembered, so later sightings increment it in place without a scan.
  if (s.count == FitScratch::kNone) {
    s.count = static_cast<std::uint32_t>(n.counts.size());
    n.counts.emplace_back(next, 0);
  }
  ++n.counts[s.count].second;
}

// Fits one user; false when it has more distinct locations than dense ids.
bool fit_user(std::span<const std::uint32_t> location_codes, std::span<const std::size_t> positions,
              std::uint64_t order, FitScratch& w, MarkovLocationModel& m) {
  // The scratch belongs to a thread and outlives the user, so all three parts are emptied before
  // the next user.
  w.dense.clear();
  w.slots.clear();
  w.q.clear();
  for (std::size_t row : positions) {
    const std::uint32_t code = location_codes[row];
    auto it = w.dense.find(code);
    if (it == w.dense.end()) {
      // Refuses a 65537th distinct location, whose id would not fit in 16 bits; m stays partly
      // filled, but the whole fit then fails.
      if (m.codes.size() >= kMaxDenseLocations) return false;
      // Dense ids follow first appearance: codes 70, 12, 70 become ids 0, 1, 0, with codes = {70,
      // 12}.
      it = w.dense.emplace(code, static_cast<std::uint16_t>(m.codes.size())).first;
      m.codes.push_back(code);
    }
    w.q.push_back(it->second);
  }
  // The root is node 0 and exists before any child, so child indices start at 1.
  m.nodes.emplace_back();
  for (std::size_t j = 0; j < w.q.size(); ++j) {
    const std::uint16_t next = w.q[j];
    count_next(m, w, 0, next);
    std::uint32_t node = 0;
    // Position j has only j earlier locations, so the path is cut at j. With order 2, the first
    // position is counted only at the root and the second at the root and one child.
    const std::uint64_t depth = std::min<std::uint64_t>(order, j);
    for (std::uint64_t d = 1; d <= depth; ++d) {
      // Step d reads the context backwards, so depth 1 is labelled with the most recent previous
      // location. For ids 0, 1, 0 and order 1, position 2 counts id 0 at the root and under the
      // child labelled 1.
      const std::uint16_t label = w.q[j - d];
      FitScratch::Slot& s = w.slot(node, label);
      if (s.child == FitScratch::kNone) {
        // The new node's index is its future position in m.nodes; the parent records it just
        // before the node is appended.
        s.child = static_cast<std::uint32_t>(m.nodes.size());
        m.nodes[node].children.emplace_back(label, s.child);
        m.nodes.emplace_back();
      }
      node = s.child;
      count_next(m, w, node, next);
    }
  }
  return true;
}

}  // namespace

Result<std::vector<MarkovLocationModel>> markov_fit_indexed(std::span<const std::uint32_t> location_codes,
                                                            std::span<const std::size_t> sorted_indices,
                                                            std::span<const std::size_t> ends, std::uint64_t order,
                                                            bool backoff) {
  for (std::size_t row : sorted_indices)
    if (row >= location_codes.size()) return fail(msg::kIndexOutsideLocationCodes);
  if (Status s = validate_indexed_ends(location_codes.size(), sorted_indices, ends); !s) return Error{s.error()};

  std::vector<MarkovLocationModel> models(ends.size());
  std::atomic<bool> too_many{false};
  oneapi::tbb::enumerable_thread_specific<FitScratch> scratch;
  parallel_ranges(ends.size(), 16, [&](std::size_t begin, std::size_t end) {
    FitScratch& w = scratch.local();
    // A failure in any thread stops the remaining users of every range at their next check;
    // relaxed order is enough because the flag only cuts work short.
    for (std::size_t u = begin; u < end && !too_many.load(std::memory_order_relaxed); ++u) {
      // ends holds exclusive end offsets into sorted_indices, and user u starts where user u - 1
      // ended.
      const std::size_t first = u == 0 ? 0 : ends[u - 1];
      MarkovLocationModel& m = models[u];
      m.order = order;
      m.backoff = backoff;
      if (!fit_user(location_codes, sorted_indices.subspan(first, ends[u] - first), order, w, m))
        too_many.store(true, std::memory_order_relaxed);
    }
  });
  // Every failing user fails with the same text.
  if (too_many.load()) return fail(msg::too_many_distinct_locations(kMaxDenseLocations));
  return models;
}

namespace {

// The node answering `context` (most recent last), or nullptr without backoff
// when the context leaves the trie.
const TrieNode* context_node(const MarkovLocationModel& m, std::span<const std::uint32_t> context) {
  // Only the last order codes of the context are read; an empty context or order 0 is answered by
  // the root.
  const std::uint64_t steps = std::min<std::uint64_t>(context.size(), m.order);
  std::uint32_t node = 0;
  for (std::uint64_t c = 1; c <= steps; ++c) {
    const std::uint32_t code = context[context.size() - c];
    // Codes map back to dense ids by a linear search of m.codes; a code this user never visited
    // cannot extend the path.
    const auto id = std::find(m.codes.begin(), m.codes.end(), code);
    const Pair* child = id == m.codes.end()
                            ? nullptr
                            : find_label(m.nodes[node].children, static_cast<std::uint16_t>(id - m.codes.begin()));
    // With backoff, the deepest node matched so far answers, which is the root when even the most
    // recent code fails. Without backoff, the user gets no candidates.
    if (!child) return m.backoff ? &m.nodes[node] : nullptr;
    node = child->second;
  }
  return &m.nodes[node];
}

// Count descending, then code ascending.
bool by_count_desc(const std::pair<std::uint32_t, std::uint32_t>& a, const std::pair<std::uint32_t, std::uint32_t>& b) {
  // Codes are unique within a node's counts, so this is a strict total order and the ranking does
  // not depend on the sort algorithm.
  return a.second != b.second ? a.second > b.second : a.first < b.first;
}

}  // namespace

Result<NextLocationPredictions> next_location_predict_batch(std::span<const MarkovLocationModel> models,
                                                            std::span<const std::uint32_t> context_codes,
                                                            std::span<const std::size_t> context_starts,
                                                            std::span<const std::size_t> context_ends,
                                                            std::uint64_t top_k) {
  if (context_starts.size() != models.size() || context_ends.size() != models.size()) return fail(msg::kContextLengths);
  NextLocationPredictions out;
  out.user_starts.resize(models.size());
  out.user_ends.resize(models.size());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> candidates;  // (code, count)
  for (std::size_t i = 0; i < models.size(); ++i) {
    const std::size_t a = context_starts[i], b = context_ends[i];
    // A bad range fails the whole batch, and the output built for earlier users is discarded.
    if (b < a || b > context_codes.size()) return fail(msg::kContextBounds);
    // Each user's candidates are the slice [user_starts[i], user_ends[i]) of codes and probs; the
    // slice is empty when the node is missing, top_k is 0 or nothing was counted.
    out.user_starts[i] = out.codes.size();
    const MarkovLocationModel& m = models[i];
    const TrieNode* node = context_node(m, context_codes.subspan(a, b - a));
    if (node && top_k > 0 && !node->counts.empty()) {
      candidates.clear();
      std::uint64_t total = 0;
      // total covers every next location at the node, not only the kept ones, so kept
      // probabilities sum below 1 when candidates are cut. Counts 3 and 1 with top_k 1 give one
      // candidate of probability 0.75.
      for (const auto& [id, n] : node->counts) {
        candidates.emplace_back(m.codes[id], n);
        total += n;
      }
      std::size_t keep = candidates.size();
      if (top_k == 1) {
        // Under the descending order, the minimum element is the best entry; swapping it to the
        // front avoids a sort.
        std::iter_swap(candidates.begin(), std::min_element(candidates.begin(), candidates.end(), by_count_desc));
        keep = 1;
      } else if (top_k < candidates.size()) {
        keep = static_cast<std::size_t>(top_k);
        std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep), candidates.end(),
                          by_count_desc);
      } else {
        std::sort(candidates.begin(), candidates.end(), by_count_desc);
      }
      for (std::size_t c = 0; c < keep; ++c) {
        out.codes.push_back(candidates[c].first);
        out.probs.push_back(static_cast<double>(candidates[c].second) / static_cast<double>(total));
      }
    }
    out.user_ends[i] = out.codes.size();
  }
  return out;
}

}  // namespace trakelo
