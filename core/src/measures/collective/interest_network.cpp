#include "measures/collective/interest_network.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <utility>

#include "factorization/factorize.h"
#include "measures/collective/messages.h"
#include "utils/parallel.h"
#include "utils/radix_sort.h"

namespace trakelo {

namespace {

constexpr std::size_t kShards = 256;
constexpr std::size_t kUserChunk = 1024;
// User pairs of one shard that are sorted directly rather than counted in a
// hash map (8 bytes each).
constexpr std::uint64_t kSortedShardPairs = std::uint64_t{1} << 20;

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
  // edges. Sources are cut into shards of consecutive values, so every edge
  // has one owner and the shards' sorted edges, put one after another, are
  // the sorted network.
  std::uint32_t low = ~0u, high = 0;
  for (const UserSlice& s : slices)
    if (s.size > 1) {
      low = std::min(low, locations[s.begin]);
      high = std::max(high, locations[s.begin + s.size - 2]);
    }
  if (low > high) return out;
  const std::uint64_t span = std::uint64_t{high} - low + 1;
  auto shard_of = [&](std::uint32_t source) {
    return static_cast<std::size_t>((std::uint64_t{source} - low) * kShards / span);
  };
  std::vector<std::size_t> shard_begin(kShards + 1, 0);
  std::vector<std::uint64_t> shard_pairs(kShards, 0);
  for (const UserSlice& s : slices)
    for (std::size_t p = s.begin; p + 1 < s.begin + s.size; ++p) {
      const std::size_t k = shard_of(locations[p]);
      ++shard_begin[k + 1];
      shard_pairs[k] += s.begin + s.size - p - 1;
    }
  for (std::size_t k = 0; k < kShards; ++k) shard_begin[k + 1] += shard_begin[k];
  std::vector<std::pair<std::size_t, std::size_t>> sources(shard_begin[kShards]);
  {
    std::vector<std::size_t> fill(shard_begin.begin(), shard_begin.end() - 1);
    for (const UserSlice& s : slices)
      for (std::size_t p = s.begin; p + 1 < s.begin + s.size; ++p)
        sources[fill[shard_of(locations[p])]++] = {p, s.begin + s.size};
  }

  // Each shard's distinct edges with their user counts, ascending. A shard
  // with few user pairs sorts the pairs themselves; a larger one counts in a
  // hash map, so memory follows its distinct edges.
  std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> shard_edges(kShards);
  parallel_each(kShards, [&](std::size_t k) {
    auto for_each_pair = [&](auto&& f) {
      for (std::size_t q = shard_begin[k]; q < shard_begin[k + 1]; ++q) {
        const auto [p, end] = sources[q];
        const std::uint64_t source = static_cast<std::uint64_t>(locations[p]) << 32;
        for (std::size_t t = p + 1; t < end; ++t) f(source | locations[t]);
      }
    };
    auto& edges = shard_edges[k];
    if (shard_pairs[k] <= kSortedShardPairs) {
      std::vector<std::uint64_t> keys;
      keys.reserve(shard_pairs[k]);
      for_each_pair([&](std::uint64_t key) { keys.push_back(key); });
      std::vector<std::uint64_t> scratch;
      radix_sort_u64(keys, scratch);
      for (std::size_t i = 0; i < keys.size();) {
        std::size_t j = i + 1;
        while (j < keys.size() && keys[j] == keys[i]) ++j;
        edges.emplace_back(keys[i], j - i);
        i = j;
      }
    } else {
      absl::flat_hash_map<std::uint64_t, std::uint64_t> map;
      for_each_pair([&](std::uint64_t key) { ++map[key]; });
      edges.assign(map.begin(), map.end());
      std::sort(edges.begin(), edges.end());
    }
  });
  std::vector<std::pair<std::size_t, std::size_t>>().swap(sources);
  std::vector<std::uint32_t>().swap(locations);

  std::vector<std::size_t> offset(kShards + 1, 0);
  for (std::size_t k = 0; k < kShards; ++k) offset[k + 1] = offset[k] + shard_edges[k].size();
  const std::size_t m = offset[kShards];
  out.sources.resize(m);
  out.targets.resize(m);
  out.counts.resize(m);
  parallel_each(kShards, [&](std::size_t k) {
    std::size_t at = offset[k];
    for (const auto& [key, count] : shard_edges[k]) {
      out.sources[at] = static_cast<std::uint32_t>(key >> 32);
      out.targets[at] = static_cast<std::uint32_t>(key);
      out.counts[at] = count;
      ++at;
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>>().swap(shard_edges[k]);
  });
  return out;
}

}  // namespace trakelo
