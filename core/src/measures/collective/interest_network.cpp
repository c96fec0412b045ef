#include "measures/collective/interest_network.h"

#include <absl/container/flat_hash_map.h>
#include <oneapi/tbb/parallel_sort.h>

#include <algorithm>
#include <utility>

#include "factorization/factorize.h"
#include "measures/collective/messages.h"
#include "utils/parallel.h"

namespace trakelo {

namespace {

// Edges are counted in shards keyed by a hash of the source, so every edge
// has one owner and the shards run side by side without merging.
constexpr std::size_t kShards = 64;
constexpr std::size_t kUserChunk = 1024;
constexpr std::size_t kParallelSortMin = std::size_t{1} << 15;

std::size_t shard_of(std::uint32_t source) {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(source) * 0x9E3779B97F4A7C15ULL) >> 58);
}
static_assert(kShards == 64, "shard_of keeps the top 6 bits");

// One user's distinct locations: positions [begin, begin + size) of the
// compacted location list.
struct UserSlice {
  std::size_t begin = 0;
  std::size_t size = 0;
};

}  // namespace

Result<InterestNetwork> interest_network(std::span<const std::uint32_t> user_codes,
                                         std::span<const std::uint32_t> location_ranks) {
  if (user_codes.size() != location_ranks.size()) return fail(msg::kInterestLengths);
  const std::size_t n = user_codes.size();
  InterestNetwork out;
  if (n == 0) return out;

  // Dense user numbers, then every user's locations side by side (a
  // counting sort by user, rows kept in order). The factorization reads
  // its column more than once, so it gets a copy the caller cannot change.
  std::vector<std::uint32_t> user_copy(n);
  parallel_ranges(n, 1 << 16, [&](std::size_t b, std::size_t e) {
    std::copy(user_codes.begin() + static_cast<std::ptrdiff_t>(b), user_codes.begin() + static_cast<std::ptrdiff_t>(e),
              user_copy.begin() + static_cast<std::ptrdiff_t>(b));
  });
  ColumnView users_view;
  users_view.type = TypeId::UInt32;
  users_view.length = static_cast<std::int64_t>(n);
  users_view.values = user_copy.data();
  Result<FactorizedColumn> factorized = factorize_array(users_view, TypeId::Other, false);
  if (!factorized.ok()) return fail(factorized.error());
  const std::vector<std::uint32_t>& code = factorized.value().codes;
  const std::size_t n_users = factorized.value().first_rows.size();
  std::vector<UserSlice> slices(n_users);
  for (std::size_t i = 0; i < n; ++i) {
    if (code[i] >= n_users) internal_failure("factorization codes lie below the number of codes");
    ++slices[code[i]].size;
  }
  std::size_t next = 0;
  for (UserSlice& s : slices) {
    s.begin = next;
    next += s.size;
    s.size = 0;
  }
  std::vector<std::uint32_t> locations(n);
  for (std::size_t i = 0; i < n; ++i) {
    UserSlice& s = slices[code[i]];
    locations[s.begin + s.size++] = location_ranks[i];
  }
  std::vector<std::uint32_t>().swap(factorized.value().codes);
  std::vector<std::uint32_t>().swap(user_copy);

  // Each user's distinct locations, ascending, at the front of its slice.
  parallel_chunks(n_users, kUserChunk, [&](std::size_t, std::size_t b, std::size_t e) {
    for (std::size_t u = b; u < e; ++u) {
      auto first = locations.begin() + static_cast<std::ptrdiff_t>(slices[u].begin);
      auto last = first + static_cast<std::ptrdiff_t>(slices[u].size);
      std::sort(first, last);
      slices[u].size = static_cast<std::size_t>(std::unique(first, last) - first);
    }
  });

  // Every location that has a later one in its user's list is the source of
  // edges: its position and its list's end, grouped by shard.
  std::vector<std::size_t> shard_begin(kShards + 1, 0);
  for (const UserSlice& s : slices)
    for (std::size_t p = s.begin; p + 1 < s.begin + s.size; ++p) ++shard_begin[shard_of(locations[p]) + 1];
  for (std::size_t k = 0; k < kShards; ++k) shard_begin[k + 1] += shard_begin[k];
  std::vector<std::pair<std::size_t, std::size_t>> sources(shard_begin[kShards]);
  {
    std::vector<std::size_t> fill(shard_begin.begin(), shard_begin.end() - 1);
    for (const UserSlice& s : slices)
      for (std::size_t p = s.begin; p + 1 < s.begin + s.size; ++p)
        sources[fill[shard_of(locations[p])]++] = {p, s.begin + s.size};
  }

  using EdgeMap = absl::flat_hash_map<std::uint64_t, std::uint64_t>;
  std::vector<EdgeMap> shards(kShards);
  parallel_each(kShards, [&](std::size_t k) {
    EdgeMap& map = shards[k];
    for (std::size_t q = shard_begin[k]; q < shard_begin[k + 1]; ++q) {
      const auto [p, end] = sources[q];
      const std::uint64_t high = static_cast<std::uint64_t>(locations[p]) << 32;
      for (std::size_t t = p + 1; t < end; ++t) ++map[high | locations[t]];
    }
  });
  std::vector<std::pair<std::size_t, std::size_t>>().swap(sources);
  std::vector<std::uint32_t>().swap(locations);

  // Gather in shard order, then one sort by (source, target): keys are
  // distinct, so the order is the same however the sort splits its work.
  std::vector<std::size_t> offset(kShards + 1, 0);
  for (std::size_t k = 0; k < kShards; ++k) offset[k + 1] = offset[k] + shards[k].size();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edges(offset[kShards]);
  parallel_each(kShards, [&](std::size_t k) {
    std::size_t at = offset[k];
    for (const auto& kv : shards[k]) edges[at++] = kv;
    EdgeMap().swap(shards[k]);
  });
  if (edges.size() < kParallelSortMin)
    std::sort(edges.begin(), edges.end());
  else
    oneapi::tbb::parallel_sort(edges.begin(), edges.end());

  const std::size_t m = edges.size();
  out.sources.resize(m);
  out.targets.resize(m);
  out.counts.resize(m);
  parallel_ranges(m, 1 << 16, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      out.sources[i] = static_cast<std::uint32_t>(edges[i].first >> 32);
      out.targets[i] = static_cast<std::uint32_t>(edges[i].first);
      out.counts[i] = edges[i].second;
    }
  });
  return out;
}

}  // namespace trakelo
