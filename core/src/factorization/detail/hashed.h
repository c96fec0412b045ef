// Hashed factorization of one column through a key accessor: the serial pass,
// its DistinctTable variant for mostly distinct fixed-width keys, and the
// parallel driver `factorize_values_parallel`, whose stages are
//
//   factorize_chunk          chunk-local maps and local codes (ChunkUniques)
//   partition_chunk_uniques  each chunk's distinct keys by partition (ChunkBuckets)
//   merge_partition          one PartitionTable per partition
//   partition_offsets        first global id of every partition
//   list_global_ids          first rows by global id, one ascending run per partition
//   assign_final_codes       ordered merge of the runs: final code = rank of first row
//   rewrite_chunk_codes      local codes to final codes, in place
//
// The merge records, for every (chunk, local code), the partition and id it
// gave the key, so the rewrite needs no second lookup of any key.
//
// Every path gives the same codes and first rows: a value's code is the number
// of distinct values (null included) first seen before it.
#pragma once

#include <absl/hash/hash.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "factorization/detail/cardinality.h"
#include "factorization/detail/distinct_table.h"
#include "factorization/factorize.h"
#include "factorization/detail/key_map.h"
#include "factorization/detail/keys.h"
#include "factorization/detail/sort_factorized.h"
#include "utils/parallel.h"

namespace trakelo::factorization {

using Factorization = ::trakelo::FactorizedColumn;

// Room to reserve in a map that will see `rows` rows of a column whose
// estimate is `estimate`, split `parts` ways: a share of the estimate (at
// least 64), never more than the rows; a saturated estimate means "nearly
// all distinct", so the map is sized for every row at once instead of
// growing (and copying) several times.
inline std::size_t map_capacity(std::uint64_t estimate, std::size_t rows, std::size_t parts) {
  if (estimate >= kEstimateCap) return rows;
  return std::min<std::size_t>(rows, std::max<std::size_t>(64, ceil_div(estimate, parts)));
}

// ---------------------------------------------------------------------------
// Serial pass.

// First-appearance codes of rows 0..n-1, on the calling thread.
// Codes rows base, base + 1, ... (one per slot of `codes`) in order of first
// appearance through `map`, appending each new code's row to `first_rows`;
// returns the code of the null rows (kNoCode when none is null).
template <class Acc, class Map>
std::uint32_t code_rows_in_order(const Acc& acc, std::size_t base, std::span<std::uint32_t> codes, Map& map,
                                 std::vector<std::uint64_t>& first_rows) {
  std::uint64_t next = 0;
  std::uint32_t null_code = kNoCode;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const std::size_t r = base + i;
    if (Acc::kNullable && acc.is_null(r)) {
      if (null_code == kNoCode) {
        null_code = as_code(next++);
        first_rows.push_back(r);
      }
      codes[i] = null_code;
      continue;
    }
    auto [code, inserted] = map.code_of(acc.key(r), static_cast<std::uint32_t>(next));
    if (inserted) {
      check_code(next++);
      first_rows.push_back(r);
    }
    codes[i] = code;
  }
  return null_code;
}

template <class Acc>
Factorization factorize_serial(std::size_t n, const Acc& acc, std::uint64_t estimate) {
  Factorization out;
  CodeLookup<typename Acc::Key> map;
  map.reserve(map_capacity(estimate, n, 1));
  out.codes.resize(n);
  code_rows_in_order(acc, 0, std::span<std::uint32_t>(out.codes), map, out.first_rows);
  return out;
}

// Fresh per call; only the placement of keys in tables and partitions depends
// on it.
inline std::uint64_t fresh_placement_seed() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t z = counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ULL +
                    static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The serial pass for keys that are mostly distinct: one DistinctTable with
// room for `keys` keys (at most n), slots prefetched kPrefetchAhead rows ahead.
// A table that fills before the last row is rebuilt with twice the room.
template <class Acc>
Factorization factorize_distinct_serial(std::size_t n, const Acc& acc, std::size_t keys) {
  constexpr std::size_t kAhead = kPrefetchAhead;
  DistinctTable<typename Acc::Key> table(std::min(keys, n), fresh_placement_seed());
  Factorization out;
  out.codes.resize(n);
  out.first_rows.reserve(n);  // only the pages written count
  std::uint32_t* codes = out.codes.data();
  std::uint64_t ahead[kAhead];
  // Hashes row r and prefetches its slot. A fixed-width null row's stored
  // value is read too: it is in bounds, and unused. A byte-string null row's
  // offsets were never validated, so it is not read.
  auto hash_ahead = [&](std::size_t r) -> std::uint64_t {
    if constexpr (Acc::kNullable && std::is_same_v<typename Acc::Key, std::string_view>) {
      if (acc.is_null(r)) return 0;
    }
    const std::uint64_t h = table.hash(acc.key(r));
    table.prefetch(h);
    return h;
  };
  for (std::size_t i = 0; i < std::min(n, kAhead); ++i) ahead[i] = hash_ahead(i);
  std::uint64_t next = 0;
  std::uint32_t null_code = kNoCode;
  std::size_t stored = 0;  // keys in the table
  // Twice the room, the keys met so far inserted again with their codes.
  // Their values are read again at their first rows: a value that changed
  // meanwhile can cost a wrong code, never a read outside the column.
  auto grow = [&] {
    table.reset(std::min(n, 2 * table.room()));
    for (std::size_t c = 0; c < out.first_rows.size(); ++c) {
      if (c == null_code) continue;
      const auto key = acc.key(static_cast<std::size_t>(out.first_rows[c]));
      table.code_of(key, table.hash(key), static_cast<std::uint32_t>(c));
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t h = ahead[i % kAhead];
    if (i + kAhead < n) ahead[i % kAhead] = hash_ahead(i + kAhead);
    // Row i + kAhead / 2's slot has arrived: fetch what comparing with it will read.
    if (i + kAhead / 2 < n) table.prefetch_compared(ahead[(i + kAhead / 2) % kAhead]);
    if (Acc::kNullable && acc.is_null(i)) {
      if (null_code == kNoCode) {
        null_code = as_code(next++);
        out.first_rows.push_back(i);
      }
      codes[i] = null_code;
      continue;
    }
    auto [code, inserted] = table.code_of(acc.key(i), h, static_cast<std::uint32_t>(next));
    if (inserted) {
      check_code(next++);
      out.first_rows.push_back(i);
      if (++stored >= table.room() && table.room() < n) [[unlikely]]
        grow();
    }
    codes[i] = code;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Parallel driver.

// One row chunk's local numbering: the first row (global) of every local code,
// the null's included, and the null's local code when the chunk has a null.
// Once the merge has read a non-null local code's first row it stores there
// (partition << 32) | partition-local id instead, which is all the rewrite
// needs; the null's entry keeps its row.
struct ChunkUniques {
  std::optional<std::uint32_t> local_null_code;
  std::vector<std::uint64_t> first_rows;
};

// A bucket lists local codes; the merge reads each key again at its first
// row (ascending, so the column is read forward), which keeps the buckets at
// four bytes per distinct value of a chunk whatever the key.
using Bucket = std::vector<std::uint32_t>;
// One bucket per partition: the chunk's distinct non-null keys (as local
// codes), in local-code order (so in ascending first row).
using ChunkBuckets = std::vector<Bucket>;

template <class Key>
struct PartitionTable {
  KeyMap<Key> ids;                        // key -> partition-local id (during the merge)
  std::vector<std::uint64_t> first_rows;  // by partition-local id, ascending
};

// The partition of a key. It must not reuse the bits that place the key in a
// map slot, or every partition's map would cluster: the maps hash with
// absl::Hash, partitions with the fast multiplicative hash (fixed-width keys)
// or a per-call seeded hash (byte strings), reduced by multiply-shift.
template <class Key>
struct PartitionOf {
  std::uint64_t partition_count = 1;
  std::uint64_t seed = 0;

  std::size_t operator()(const Key& key) const {
    std::uint64_t h;
    if constexpr (std::is_same_v<Key, std::string_view>) {
      h = absl::HashOf(seed, key);
    } else {
      h = fast_hash(static_cast<std::uint64_t>(key));
    }
    return static_cast<std::size_t>((static_cast<unsigned __int128>(h) * partition_count) >> 64);
  }
};

[[noreturn]] inline void index_failure(std::size_t len, std::size_t index) {
  internal_failure("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                   std::to_string(index));
}

// Chunk-local stage for chunk c: local codes in order of first appearance
// within the chunk, written to the chunk's slots.
template <class Acc>
ChunkUniques factorize_chunk(std::size_t c, std::span<std::uint32_t> slots, std::size_t chunk_len,
                             std::size_t local_capacity, const Acc& acc) {
  ChunkUniques out;
  CodeLookup<typename Acc::Key> map;
  map.reserve(local_capacity);
  const std::uint32_t null_code = code_rows_in_order(acc, c * chunk_len, slots, map, out.first_rows);
  if (null_code != kNoCode) out.local_null_code = null_code;
  return out;
}

template <class Acc>
ChunkBuckets partition_chunk_uniques(ChunkUniques& u, const Acc& acc, const PartitionOf<typename Acc::Key>& partition_of) {
  ChunkBuckets buckets(partition_of.partition_count);
  for (std::size_t j = 0; j < u.first_rows.size(); ++j) {
    if (u.local_null_code && *u.local_null_code == j) continue;
    const auto key = acc.key(u.first_rows[j]);
    buckets[partition_of(key)].push_back(static_cast<std::uint32_t>(j));
  }
  return buckets;
}

// Partition p from bucket p of every chunk, chunks in row order: the first
// entry met for a key carries its first row in the column, so ids ascend with
// first row. Writes the id of every entry back into its chunk's record (each
// (chunk, local code) belongs to exactly one partition).
template <class Acc>
PartitionTable<typename Acc::Key> merge_partition(std::size_t p, const std::vector<ChunkBuckets>& all,
                                                  std::vector<ChunkUniques>& uniques, const Acc& acc,
                                                  std::uint64_t estimate, std::size_t partition_count) {
  PartitionTable<typename Acc::Key> t;
  std::size_t entries = 0;
  for (const ChunkBuckets& chunk : all) {
    if (p >= chunk.size()) index_failure(chunk.size(), p);
    entries += chunk[p].size();
  }
  // Entries repeat keys across chunks: a share of the estimate, not the entry
  // count, sizes the map.
  t.ids.reserve(map_capacity(estimate, entries, partition_count));
  for (std::size_t c = 0; c < all.size(); ++c) {
    ChunkUniques& u = uniques[c];
    for (const std::uint32_t local : all[c][p]) {
      if (local >= u.first_rows.size()) index_failure(u.first_rows.size(), local);
      const std::uint64_t row = u.first_rows[local];
      auto [id, inserted] = t.ids.try_emplace(acc.key(row), static_cast<std::uint32_t>(t.first_rows.size()));
      if (inserted) {
        check_code(t.first_rows.size());
        t.first_rows.push_back(row);
      } else {
        if (*id >= t.first_rows.size()) index_failure(t.first_rows.size(), *id);
        std::uint64_t& r = t.first_rows[*id];
        r = std::min(r, row);
      }
      u.first_rows[local] = (static_cast<std::uint64_t>(p) << 32) | *id;
    }
  }
  t.ids = KeyMap<typename Acc::Key>();  // every id is recorded in its chunk; no key is looked up again
  return t;
}

// Exclusive prefix sums of the partition sizes, then the total.
template <class Key>
std::vector<std::uint32_t> partition_offsets(const std::vector<PartitionTable<Key>>& tables) {
  std::vector<std::uint32_t> offsets;
  offsets.reserve(tables.size() + 1);
  std::uint64_t total = 0;
  for (const auto& t : tables) {
    if (total > 0xFFFFFFFFULL) internal_failure(msg::kCodeLimit);
    offsets.push_back(static_cast<std::uint32_t>(total));
    total += t.first_rows.size();
  }
  // The total is a count of ids (at most 2^32 - 1); the code limit on the
  // number of codes, null included, is checked by the numbering.
  if (total > 0xFFFFFFFFULL) internal_failure(msg::kCodeLimit);
  offsets.push_back(static_cast<std::uint32_t>(total));
  return offsets;
}

// A run of first rows, ascending, whose i-th entry belongs to global id
// first_id + i (first_id = kNoCode marks the null's one-row run).
struct FirstRowRun {
  const std::uint64_t* rows;
  std::size_t size;
  std::uint32_t first_id;
};

// The listing: every distinct non-null value once, with its first row and its
// global id. Within a partition ids ascend with first row (chunks are merged
// in row order), so each partition is one sorted run; the null adds a run of
// one.
template <class Key>
std::vector<FirstRowRun> list_global_ids(const std::vector<PartitionTable<Key>>& tables,
                                         const std::vector<std::uint32_t>& offsets,
                                         const std::uint64_t* null_first_row) {
  std::vector<FirstRowRun> runs;
  runs.reserve(tables.size() + 1);
  for (std::size_t p = 0; p < tables.size(); ++p) {
    if (p >= offsets.size()) index_failure(offsets.size(), p);
    if (!tables[p].first_rows.empty())
      runs.push_back({tables[p].first_rows.data(), tables[p].first_rows.size(), offsets[p]});
  }
  if (null_first_row) runs.push_back({null_first_row, 1, kNoCode});
  return runs;
}

struct FinalNumbering {
  std::vector<std::uint64_t> first_rows;      // by final code
  std::vector<std::uint32_t, TableAllocator<std::uint32_t>> global_to_code;  // by global id
  std::optional<std::uint32_t> global_null_code;
};

// First-appearance numbering: the final code of a value is the rank of its
// first row among all first rows. The runs are merged on the pool in blocks
// of row numbers; each block's position is the count of first rows before it.
inline FinalNumbering assign_final_codes(const std::vector<FirstRowRun>& runs, std::uint32_t total, std::size_t n) {
  FinalNumbering out;
  std::size_t k = 0;
  for (const auto& r : runs) k += r.size;
  check_code(k == 0 ? 0 : k - 1);
  out.first_rows.resize(k);
  out.global_to_code.assign(total, 0);
  if (k == 0) return out;
  // Row blocks: cut [0, n) into equal ranges; a block holds the first rows in
  // its range, found by binary search in every run.
  const std::size_t blocks = std::max<std::size_t>(1, std::min<std::size_t>(ceil_div(k, 65536), 8 * pool_threads()));
  const std::size_t span = ceil_div(std::max<std::size_t>(n, 1), blocks);
  const std::size_t R = runs.size();
  // cut[b * R + j] = index in run j of the first row >= b * span.
  std::vector<std::size_t> cut((blocks + 1) * R);
  for (std::size_t b = 0; b <= blocks; ++b) {
    const std::uint64_t bound = b == blocks ? ~0ULL : static_cast<std::uint64_t>(b) * span;
    for (std::size_t j = 0; j < R; ++j) {
      const auto& run = runs[j];
      cut[b * R + j] = b == blocks ? run.size
                                   : static_cast<std::size_t>(std::lower_bound(run.rows, run.rows + run.size, bound) -
                                                              run.rows);
    }
  }
  std::vector<std::size_t> start(blocks + 1, 0);
  for (std::size_t b = 0; b < blocks; ++b) {
    std::size_t count = 0;
    for (std::size_t j = 0; j < R; ++j) count += cut[(b + 1) * R + j] - cut[b * R + j];
    start[b + 1] = start[b] + count;
  }
  std::uint64_t* first_rows = out.first_rows.data();
  std::uint32_t* global_to_code = out.global_to_code.data();
  std::atomic<std::uint64_t> null_position{~0ULL};
  auto place = [&](std::size_t j, std::size_t idx, std::size_t position) {
    const FirstRowRun& run = runs[j];
    first_rows[position] = run.rows[idx];
    if (run.first_id == kNoCode) {
      null_position.store(position, std::memory_order_relaxed);
      return;
    }
    const std::uint64_t gid = static_cast<std::uint64_t>(run.first_id) + idx;
    if (gid >= total) index_failure(total, gid);
    global_to_code[gid] = static_cast<std::uint32_t>(position);
  };
  parallel_each(blocks, [&](std::size_t b) {
    std::size_t position = start[b];
    // Heads of the runs inside this block, merged smallest row first.
    using Head = std::pair<std::uint64_t, std::size_t>;  // (row, run)
    std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
    std::vector<std::size_t> at(R), end(R);
    std::size_t live = 0, only = 0;
    for (std::size_t j = 0; j < R; ++j) {
      at[j] = cut[b * R + j];
      end[j] = cut[(b + 1) * R + j];
      if (at[j] < end[j]) {
        ++live;
        only = j;
      }
    }
    if (live == 1) {
      for (std::size_t i = at[only]; i < end[only]; ++i) place(only, i, position++);
      return;
    }
    for (std::size_t j = 0; j < R; ++j)
      if (at[j] < end[j]) heads.emplace(runs[j].rows[at[j]], j);
    while (!heads.empty()) {
      const std::size_t j = heads.top().second;
      heads.pop();
      place(j, at[j], position++);
      if (++at[j] < end[j]) heads.emplace(runs[j].rows[at[j]], j);
    }
  });
  const std::uint64_t np = null_position.load();
  if (np != ~0ULL) out.global_null_code = as_code(np);
  return out;
}

inline void rewrite_chunk_codes(std::span<std::uint32_t> slots, ChunkUniques&& u,
                                const std::vector<std::uint32_t>& offsets, const FinalNumbering& numbering) {
  const std::size_t k = u.first_rows.size();
  std::vector<std::uint32_t> local_to_code(k);
  for (std::size_t i = 0; i < k; ++i) {
    if (u.local_null_code && *u.local_null_code == i) {
      if (!numbering.global_null_code) internal_failure("a null local code must have a global null code");
      local_to_code[i] = *numbering.global_null_code;
      continue;
    }
    const std::uint64_t pid = u.first_rows[i];
    const std::size_t p = static_cast<std::size_t>(pid >> 32);
    if (p >= offsets.size()) index_failure(offsets.size(), p);
    const std::uint64_t gid = static_cast<std::uint64_t>(offsets[p]) + (pid & 0xFFFFFFFFULL);
    if (gid >= numbering.global_to_code.size()) index_failure(numbering.global_to_code.size(), gid);
    local_to_code[i] = numbering.global_to_code[gid];
  }
  std::vector<std::uint64_t>().swap(u.first_rows);
  for (std::uint32_t& x : slots) {
    if (x >= k) [[unlikely]]
      index_failure(k, x);
    x = local_to_code[x];
  }
}

// The parallel hashed factorization: identical codes and first rows to
// factorize_serial, whatever the thread count. Value order is the caller's
// business (factorize_hashed sorts once, after any path).
template <class Acc>
Factorization factorize_values_parallel(std::size_t n, const Acc& acc, std::uint64_t estimate) {
  using Key = typename Acc::Key;
  const std::size_t partition_count = std::max<std::size_t>(1, pool_threads());
  const std::size_t chunk_len = std::max<std::size_t>(1, ceil_div(n, partition_count));
  const std::size_t local_capacity = map_capacity(estimate, chunk_len, partition_count);
  const std::size_t chunks = ceil_div(n, chunk_len);

  Factorization out;
  out.codes.resize(n);
  std::uint32_t* codes = out.codes.data();
  auto chunk_slots = [&](std::size_t c) {
    const std::size_t b = c * chunk_len;
    return std::span<std::uint32_t>(codes + b, std::min(n, b + chunk_len) - b);
  };

  std::vector<ChunkUniques> uniques(chunks);
  parallel_each(chunks,
                [&](std::size_t c) { uniques[c] = factorize_chunk(c, chunk_slots(c), chunk_len, local_capacity, acc); });

  PartitionOf<Key> partition_of{partition_count, std::is_same_v<Key, std::string_view> ? fresh_placement_seed() : 0};
  std::vector<PartitionTable<Key>> tables(partition_count);
  {
    std::vector<ChunkBuckets> buckets(chunks);
    parallel_each(chunks, [&](std::size_t c) { buckets[c] = partition_chunk_uniques(uniques[c], acc, partition_of); });
    parallel_each(partition_count, [&](std::size_t p) {
      tables[p] = merge_partition(p, buckets, uniques, acc, estimate, partition_count);
    });
  }  // the buckets are not needed past the merge

  const std::vector<std::uint32_t> offsets = partition_offsets(tables);
  std::optional<std::uint64_t> null_first_row;
  for (const ChunkUniques& u : uniques) {
    if (!u.local_null_code) continue;
    if (*u.local_null_code >= u.first_rows.size()) index_failure(u.first_rows.size(), *u.local_null_code);
    const std::uint64_t r = u.first_rows[*u.local_null_code];
    if (!null_first_row || r < *null_first_row) null_first_row = r;
  }
  FinalNumbering numbering;
  {
    const std::vector<FirstRowRun> runs =
        list_global_ids(tables, offsets, null_first_row ? &*null_first_row : nullptr);
    numbering = assign_final_codes(runs, offsets.back(), n);
  }
  std::vector<PartitionTable<Key>>().swap(tables);  // the rewrite needs only the numbering
  parallel_each(chunks, [&](std::size_t c) {
    rewrite_chunk_codes(chunk_slots(c), std::move(uniques[c]), offsets, numbering);
  });
  std::vector<ChunkUniques>().swap(uniques);
  decltype(numbering.global_to_code)().swap(numbering.global_to_code);
  out.first_rows = std::move(numbering.first_rows);
  return out;
}

// Fixed-width and byte-string columns whose estimate says at least half the rows are
// distinct take the one-pass DistinctTable on pools of up to this many
// threads: there the parallel driver, which inserts every distinct value
// into two maps far larger than the cache, loses to one prefetched pass.
inline constexpr std::size_t kDistinctSerialThreads = 8;
// So do columns with this many distinct values or more, however many rows
// repeat them: each chunk map of the parallel driver then holds nearly every
// value, so the chunks redo the serial work and the merge adds to it (two
// threads lost to one).
inline constexpr std::uint64_t kDistinctSerialCardinality = 1u << 18;

// First-appearance codes by the path that suits the column and the pool:
// the DistinctTable pass above, else the parallel driver from 100,000 rows
// on a pool of two or more threads, else the serial pass.
template <class Acc>
Factorization factorize_first_appearance(std::size_t n, const Acc& acc) {
  const std::uint64_t estimate = estimate_cardinality(n, acc);
  const bool high_cardinality =
      pool_threads() <= kDistinctSerialThreads &&
      (estimate >= kEstimateCap || 2 * estimate >= n || estimate >= kDistinctSerialCardinality);
  if constexpr (std::is_integral_v<typename Acc::Key>) {
    // Room for twice the estimate while that is well below the rows: a table
    // of the distinct values rather than of the rows stays in cache longer.
    const bool mostly_distinct = estimate >= kEstimateCap || 2 * estimate >= n;
    if (high_cardinality) return factorize_distinct_serial(n, acc, mostly_distinct ? n : 2 * estimate);
  } else if constexpr (std::is_same_v<typename Acc::Key, std::string_view>) {
    if (high_cardinality) return factorize_distinct_serial(n, acc, n);
  }
  return use_pool(n) ? factorize_values_parallel(n, acc, estimate) : factorize_serial(n, acc, estimate);
}

template <class Acc>
Factorization factorize_hashed(std::size_t n, const Acc& acc, bool sort) {
  Factorization out = factorize_first_appearance(n, acc);
  if (sort) sort_factorized(std::span<std::uint32_t>(out.codes), out.first_rows, acc);
  return out;
}

}  // namespace trakelo::factorization
