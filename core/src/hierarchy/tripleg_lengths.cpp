/*
 * Sums the haversine distance of each step between consecutive rows of the same uid code into a
 * (uid code, segment) bucket, and returns the buckets sorted by uid code, then segment. A step
 * stays in the earlier row's segment when the segment is unchanged or the later row is a stop, and
 * otherwise counts for the later row's segment. Steps are measured in blocks on the pool, while
 * crediting runs serially in row order, so the sums do not depend on the thread count.
 */
#include "hierarchy/tripleg_lengths.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <utility>

#include "hierarchy/messages.h"
#include "utils/haversine.h"
#include "utils/parallel.h"

namespace trakelo {

namespace {

// Steps measured per block on the pool (in fixed chunks, each step by the
// one routine, so the values do not depend on the threads); the crediting
// and the sums then run over the block in row order.
constexpr std::size_t kStepBlock = std::size_t{1} << 20;
constexpr std::size_t kStepChunk = 4096;

}  // namespace

Result<TriplegLengths> tripleg_lengths_attributed_impl(std::span<const std::uint32_t> uid_codes,
                                                       std::span<const std::int64_t> segment_ids,
                                                       std::span<const std::uint8_t> is_stop,
                                                       std::span<const double> latitudes,
                                                       std::span<const double> longitudes) {
  const std::size_t n = uid_codes.size();
  // Mismatched lengths are refused before anything is measured; fewer than two rows give empty
  // output.
  if (segment_ids.size() != n || is_stop.size() != n || latitudes.size() != n || longitudes.size() != n)
    return fail(msg::kTriplegLengthInputLength);

  using Key = std::pair<std::uint32_t, std::int64_t>;
  absl::flat_hash_map<Key, std::size_t> slot_of;
  std::vector<Key> keys;
  std::vector<double> sums;
  std::size_t last_slot = 0;
  Key last_key{};
  bool have_last = false;

  // One step buffer is reused by every block; a column of n rows has n - 1 steps.
  std::vector<double> step_km(std::min(kStepBlock, n > 0 ? n - 1 : 0));
  for (std::size_t first = 0; first + 1 < n; first += kStepBlock) {
    // Consecutive blocks share one boundary row, so each step is measured once: the first block
    // covers rows 0 to 2^20, and the next starts at row 2^20.
    const std::size_t end = std::min(n, first + kStepBlock + 1);  // rows first..end-1
    std::span<double> d(step_km.data(), end - first - 1);
    parallel_chunks(d.size(), kStepChunk, [&](std::size_t, std::size_t b, std::size_t e) {
      adjacent_haversine_distances_into_km(latitudes, longitudes, first + b, first + e + 1, d.subspan(b, e - b));
    });
    for (std::size_t i = first + 1; i < end; ++i) {
      if (uid_codes[i] != uid_codes[i - 1]) continue;
      const bool stays = segment_ids[i] == segment_ids[i - 1] || is_stop[i] != 0;
      // Example: segments 5 then 6 credit the step to segment 6 when the second row is not a stop,
      // and to segment 5 when it is.
      const Key key{uid_codes[i], stays ? segment_ids[i - 1] : segment_ids[i]};
      // The last key is cached across rows and blocks, so runs of steps in one segment skip the
      // hash lookup.
      if (!have_last || key != last_key) {
        auto [it, inserted] = slot_of.try_emplace(key, keys.size());
        if (inserted) {
          keys.push_back(key);
          sums.push_back(0.0);
        }
        last_slot = it->second;
        last_key = key;
        have_last = true;
      }
      sums[last_slot] = d[i - first - 1] + sums[last_slot];
    }
  }

  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The keys are distinct, so the unstable sort still gives a single order.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  TriplegLengths out;
  out.uid_codes.reserve(order.size());
  out.segment_ids.reserve(order.size());
  out.lengths_km.reserve(order.size());
  for (std::size_t slot : order) {
    out.uid_codes.push_back(keys[slot].first);
    out.segment_ids.push_back(keys[slot].second);
    out.lengths_km.push_back(sums[slot]);
  }
  return out;
}

}  // namespace trakelo
