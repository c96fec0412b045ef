/*
 * Converts per-window pair sets into the other forms the family uses. flatten_events lays every
 * window's pairs end to end in two endpoint arrays; window w's edges occupy [edge_offsets[w],
 * edge_offsets[w+1]). aggregate concatenates all windows, counts each distinct pair after a
 * parallel sort, and turns the counts into one weighted edge per pair.
 */
#include "social/pairs.h"

#include <oneapi/tbb/parallel_sort.h>

#include "utils/parallel.h"

namespace trakelo::social {

WindowedEdges flatten_events(const TemporalEvents& events) {
  WindowedEdges out;
  std::size_t total = 0;
  // A first pass sizes the arrays so the second pass writes in place.
  for (const PairSet& w : events.windows) total += w.size();
  out.edge_offsets.reserve(events.windows.size() + 1);
  out.edge_from.resize(total);
  out.edge_to.resize(total);
  // The leading 0 gives edge_offsets windows + 1 entries.
  out.edge_offsets.push_back(0);
  std::size_t at = 0;
  for (const PairSet& w : events.windows) {
    for (PairKey k : w) {
      out.edge_from[at] = pair_first(k);
      out.edge_to[at] = pair_second(k);
      ++at;
    }
    out.edge_offsets.push_back(at);
  }
  out.window_starts_ms = events.window_starts_ms;
  return out;
}

std::vector<PairKey> concat_windows(std::span<const PairSet> windows) {
  // Prefix sums of the window sizes give each window its own slice, so the parallel copies never
  // overlap.
  std::vector<std::size_t> starts(windows.size() + 1, 0);
  for (std::size_t w = 0; w < windows.size(); ++w) starts[w + 1] = starts[w] + windows[w].size();
  std::vector<PairKey> all(starts.back());
  parallel_each(windows.size(), [&](std::size_t w) {
    std::copy(windows[w].begin(), windows[w].end(), all.begin() + static_cast<std::ptrdiff_t>(starts[w]));
  });
  return all;
}

PairCounts count_pairs(std::vector<PairKey>&& keys) {
  oneapi::tbb::parallel_sort(keys.begin(), keys.end());
  PairCounts out;
  std::size_t distinct = 0;
  // Distinct keys are counted first, which lets both outputs be reserved exactly.
  for (std::size_t i = 0; i < keys.size(); ++i) distinct += (i == 0 || keys[i] != keys[i - 1]);
  out.keys.reserve(distinct);
  out.counts.reserve(distinct);
  for (std::size_t i = 0; i < keys.size();) {
    std::size_t j = i + 1;
    while (j < keys.size() && keys[j] == keys[i]) ++j;
    out.keys.push_back(keys[i]);
    out.counts.push_back(j - i);
    i = j;
  }
  // Frees the sorted keys that were taken by move.
  std::vector<PairKey>().swap(keys);
  return out;
}

WeightedEdges<float> aggregate(std::span<const PairSet> windows) {
  // Each window's set holds no repeats, so a pair's count is the number of windows that contain
  // it.
  return aggregate_from_counts(count_pairs(concat_windows(windows)), windows.size());
}

}  // namespace trakelo::social
