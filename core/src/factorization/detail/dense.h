// Direct-address factorization of integer-like columns whose values span a
// small range: one table cell per possible value replaces the hash map. A
// cell first records the complement of the first row holding its value (the
// largest complement wins, so the smallest row wins in any interleaving),
// then that value's code.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "factorization/detail/hashed.h"
#include "factorization/detail/key_map.h"
#include "factorization/detail/keys.h"
#include "factorization/detail/sort_factorized.h"
#include "utils/parallel.h"

namespace trakelo::factorization {

inline constexpr std::uint64_t kDenseCellLimit = 67108864;  // 2^26
inline constexpr std::size_t kParallelCells = 100000;

// Chunk grid of the dense scans: at least 8192 rows, about 8 chunks per thread.
inline std::size_t dense_chunk_len(std::size_t n) {
  return std::max<std::size_t>(8192, ceil_div(n, 8 * std::max<std::size_t>(1, pool_threads())));
}

template <class F>
void for_each_dense_chunk(std::size_t n, bool parallel, F&& step) {
  const std::size_t len = dense_chunk_len(n);
  if (parallel) {
    parallel_chunks(n, len, [&](std::size_t, std::size_t b, std::size_t e) { step(b, e); });
  } else {
    for (std::size_t b = 0; b < n; b += len) step(b, std::min(n, b + len));
  }
}

// A new buffer of n codes, filled chunk by chunk over the dense grid.
template <class F>
std::vector<std::uint32_t> build_row_codes(std::size_t n, bool parallel, F&& fill) {
  std::vector<std::uint32_t> codes(n);
  std::uint32_t* out = codes.data();
  for_each_dense_chunk(n, parallel, [&](std::size_t b, std::size_t e) { fill(b, std::span<std::uint32_t>(out + b, e - b)); });
  return codes;
}

template <class T>
std::uint64_t widen(T v) {
  if constexpr (std::is_signed_v<T>) return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
  else return static_cast<std::uint64_t>(v);
}

// (min, max) of the valid values; absent when every row is null.
template <class T>
std::optional<std::pair<T, T>> dense_min_max(const T* values, std::size_t n, const std::uint8_t* validity,
                                             std::uint64_t bit_offset, bool parallel) {
  using Range = std::optional<std::pair<T, T>>;
  auto scan = [&](std::size_t b, std::size_t e) -> Range {
    if (!validity) {
      T lo = values[b], hi = values[b];
      for (std::size_t i = b + 1; i < e; ++i) {
        lo = values[i] < lo ? values[i] : lo;
        hi = values[i] > hi ? values[i] : hi;
      }
      return std::pair<T, T>(lo, hi);
    }
    Range r;
    for (std::size_t i = b; i < e; ++i) {
      if (!bit_at(validity, bit_offset + i)) continue;
      if (!r) r = std::pair<T, T>(values[i], values[i]);
      else {
        r->first = std::min(r->first, values[i]);
        r->second = std::max(r->second, values[i]);
      }
    }
    return r;
  };
  const std::size_t len = dense_chunk_len(n);
  const std::size_t chunks = ceil_div(n, len);
  std::vector<Range> parts;
  if (parallel) {
    parts = parallel_map<Range>(chunks, [&](std::size_t c) { return scan(c * len, std::min(n, (c + 1) * len)); });
  } else {
    parts.push_back(scan(0, n));
  }
  Range out;
  for (const Range& p : parts) {
    if (!p) continue;
    if (!out) out = p;
    else {
      out->first = std::min(out->first, p->first);
      out->second = std::max(out->second, p->second);
    }
  }
  return out;
}

// Records row r in a cell (as its complement) unless an earlier row is there.
inline void mark_cell(std::uint32_t& cell, std::uint32_t r) {
  const std::uint32_t m = ~r;
  std::atomic_ref<std::uint32_t> a(cell);
  std::uint32_t cur = a.load(std::memory_order_relaxed);
  while (cur < m && !a.compare_exchange_weak(cur, m, std::memory_order_relaxed)) {
  }
}

struct DensePair {
  std::uint64_t first_row;
  std::uint32_t cell;  // kNoCode for the null pair
};

// The dense path, or nullopt when the column is not dense (the caller then
// takes the hashed path). `has_nulls`: a validity bitmap with a null.
template <class T>
std::optional<Factorization> factorize_dense_integers(const ColumnView& col, bool has_nulls, bool sort) {
  const std::size_t n = col.size();
  Factorization out;
  if (n == 0) return out;
  if (n >= 4294967295ULL) return std::nullopt;
  const bool parallel = use_pool(n);
  const T* values = col.typed<T>();
  const std::uint8_t* validity = has_nulls ? col.validity : nullptr;
  const std::uint64_t bit_offset = static_cast<std::uint64_t>(col.offset);

  const auto range = dense_min_max(values, n, validity, bit_offset, parallel);
  if (!range) {
    out.codes.assign(n, 0);
    out.first_rows.push_back(0);
    return out;
  }
  const std::uint64_t lo = widen(range->first);
  const std::uint64_t span = widen(range->second) - lo;
  if (span == ~0ULL) return std::nullopt;
  if constexpr (sizeof(T) >= 4) {
    if (span >= std::min<std::uint64_t>(4 * static_cast<std::uint64_t>(n), kDenseCellLimit)) return std::nullopt;
  }
  const std::size_t cells = static_cast<std::size_t>(span) + 1;
  std::vector<std::uint32_t, TableAllocator<std::uint32_t>> table(cells, 0);
  std::uint32_t null_slot = 0;
  std::uint32_t* slots = table.data();

  // The column is read again below: a cell index is bounds-checked at use.
  auto cell_of = [&](std::size_t i) -> std::size_t {
    const std::uint64_t idx = widen(values[i]) - lo;
    if (idx > span) [[unlikely]]
      index_failure(cells, idx);
    return static_cast<std::size_t>(idx);
  };
  for_each_dense_chunk(n, parallel, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      if (validity && !bit_at(validity, bit_offset + r)) {
        mark_cell(null_slot, static_cast<std::uint32_t>(r));
        continue;
      }
      mark_cell(slots[cell_of(r)], static_cast<std::uint32_t>(r));
    }
  });

  // Present values in cell (that is, value) order.
  std::vector<DensePair> pairs;
  auto collect = [&](std::size_t b, std::size_t e, std::vector<DensePair>& into) {
    for (std::size_t i = b; i < e; ++i)
      if (slots[i] != 0) into.push_back({static_cast<std::uint64_t>(~slots[i]), static_cast<std::uint32_t>(i)});
  };
  if (parallel && cells >= kParallelCells) {
    const std::size_t block = 65536;
    auto parts = parallel_map<std::vector<DensePair>>(ceil_div(cells, block), [&](std::size_t c) {
      std::vector<DensePair> v;
      collect(c * block, std::min(cells, (c + 1) * block), v);
      return v;
    });
    std::size_t total = 0;
    for (const auto& p : parts) total += p.size();
    pairs.reserve(total + 1);
    for (auto& p : parts) {
      pairs.insert(pairs.end(), p.begin(), p.end());
      std::vector<DensePair>().swap(p);
    }
  } else {
    pairs.reserve(std::min<std::size_t>(cells, 1048576) + 1);
    collect(0, cells, pairs);
  }
  const std::size_t k = pairs.size();
  out.first_rows.reserve(k + 1);
  std::uint32_t null_code = kNoCode;
  if (sort) {
    for (std::size_t j = 0; j < k; ++j) {
      out.first_rows.push_back(pairs[j].first_row);
      slots[pairs[j].cell] = as_code(j);
    }
    if (null_slot != 0) {
      null_code = as_code(k);
      out.first_rows.push_back(static_cast<std::uint64_t>(~null_slot));
    }
  } else {
    if (null_slot != 0) pairs.push_back({static_cast<std::uint64_t>(~null_slot), kNoCode});
    auto by_row = [](const DensePair& a, const DensePair& b) { return a.first_row < b.first_row; };
    if (parallel) sort_items(pairs.begin(), pairs.end(), by_row);
    else std::sort(pairs.begin(), pairs.end(), by_row);
    for (std::size_t j = 0; j < pairs.size(); ++j) {
      const std::uint32_t code = as_code(j);
      out.first_rows.push_back(pairs[j].first_row);
      if (pairs[j].cell == kNoCode) null_code = code;
      else slots[pairs[j].cell] = code;
    }
  }
  std::vector<DensePair>().swap(pairs);

  out.codes = build_row_codes(n, parallel, [&](std::size_t b, std::span<std::uint32_t> dst) {
    for (std::size_t i = 0; i < dst.size(); ++i) {
      const std::size_t r = b + i;
      if (validity && !bit_at(validity, bit_offset + r)) dst[i] = null_code;
      else dst[i] = slots[cell_of(r)];
    }
  });
  return out;
}

}  // namespace trakelo::factorization
