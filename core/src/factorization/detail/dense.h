// Direct-address factorization of integer-like columns whose values span a
// small range: one table cell per possible value replaces the hash map. A
// cell first records the complement of the first row holding its value (the
// largest complement wins, so the smallest row wins in any interleaving),
// then that value's code.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "factorization/detail/hashed.h"
#include "factorization/detail/key_map.h"
#include "factorization/detail/keys.h"
#include "factorization/detail/sort_factorized.h"
#include "utils/huge_pages.h"
#include "utils/parallel.h"

namespace trakelo::factorization {

inline constexpr std::uint64_t kDenseCellLimit = 67108864;  // 2^26
inline constexpr std::size_t kParallelCells = 100000;
inline constexpr std::size_t kCellBlock = 65536;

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

// First-appearance codes once every value's first row is known:
// `first_row_of(r)` gives the first row holding row r's value (a row number
// below n as read, or the column changed under us). A row is the first of its
// value when that is r itself. Each chunk numbers its first rows locally, a
// prefix sum over the chunks places them, every other row copies the local
// code of its value's first row plus that row's chunk offset, and only then
// do first rows take their offsets. No pass sorts; the passes stay in the
// table and the codes. `prefetch(r)` fetches the table line of row r.
template <class FirstRowOf, class Prefetch>
void number_dense_by_first_row(Factorization& out, std::size_t n, bool parallel, FirstRowOf first_row_of,
                               Prefetch prefetch) {
  const std::size_t len = dense_chunk_len(n);
  const std::size_t chunks = ceil_div(n, len);
  // Codes are read at random (each row reads its value's first row's code).
  reserve_in_huge_pages(out.codes, n);
  out.codes.resize(n);
  std::uint32_t* codes = out.codes.data();
  auto checked_first = [&](std::size_t r) -> std::size_t {
    const std::uint64_t f = first_row_of(r);
    if (f >= n) [[unlikely]]
      input_changed(msg::kColumnChanged);
    return static_cast<std::size_t>(f);
  };
  // Chunk c lists its first rows from its own first row on (rows fit in 32
  // bits here: n < 2^32 - 1); only the pages written are touched.
  const std::unique_ptr<std::uint32_t[]> listed(new std::uint32_t[n]);
  std::vector<std::size_t> count(chunks, 0);
  for_each_dense_chunk(n, parallel, [&](std::size_t b, std::size_t e) {
    std::uint32_t* mine = listed.get() + b;
    std::uint32_t k = 0;
    for (std::size_t r = b; r < e; ++r) {
      if (r + kPrefetchAhead < e) prefetch(r + kPrefetchAhead);
      if (checked_first(r) != r) continue;
      codes[r] = k;
      mine[k++] = static_cast<std::uint32_t>(r);
    }
    count[b / len] = k;
  });
  std::vector<std::uint64_t> offset(chunks + 1, 0);
  for (std::size_t c = 0; c < chunks; ++c) offset[c + 1] = offset[c] + count[c];
  if (offset[chunks] > 0) check_code(offset[chunks] - 1);
  for_each_dense_chunk(n, parallel, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      if (r + kPrefetchAhead < e) prefetch(r + kPrefetchAhead);
      // The table line of row r + kPrefetchAhead / 2 has arrived: fetch its value's code.
      if (r + kPrefetchAhead / 2 < e) {
        const std::uint64_t f = first_row_of(r + kPrefetchAhead / 2);
        if (f < n) __builtin_prefetch(codes + f);
      }
      const std::size_t f = checked_first(r);
      if (f != r) codes[r] = static_cast<std::uint32_t>(codes[f] + offset[f / len]);
    }
  });
  out.first_rows.resize(offset[chunks]);
  std::uint64_t* first_rows = out.first_rows.data();
  for_each_dense_chunk(n, parallel, [&](std::size_t b, std::size_t) {
    const std::size_t c = b / len;
    const std::uint32_t* mine = listed.get() + b;
    for (std::size_t j = 0; j < count[c]; ++j) {
      codes[mine[j]] = static_cast<std::uint32_t>(offset[c] + j);
      first_rows[offset[c] + j] = mine[j];
    }
  });
}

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

  // The column is read again below, and another thread may have changed it:
  // a cell index is bounds-checked at use.
  auto cell_of = [&](std::size_t i) -> std::size_t {
    const std::uint64_t idx = widen(values[i]) - lo;
    if (idx > span) [[unlikely]]
      input_changed(msg::kColumnChanged);
    return static_cast<std::size_t>(idx);
  };
  // Only a hint: a value outside the range is caught at use.
  auto prefetch_cell = [&](std::size_t r) {
    const std::uint64_t idx = widen(values[r]) - lo;
    if (idx <= span) __builtin_prefetch(slots + idx, 1);
  };
  for_each_dense_chunk(n, parallel, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      if (r + kPrefetchAhead < e) prefetch_cell(r + kPrefetchAhead);
      if (validity && !bit_at(validity, bit_offset + r)) {
        mark_cell(null_slot, static_cast<std::uint32_t>(r));
        continue;
      }
      mark_cell(slots[cell_of(r)], static_cast<std::uint32_t>(r));
    }
  });

  if (!sort) {
    number_dense_by_first_row(out, n, parallel, [&](std::size_t r) -> std::uint64_t {
      if (validity && !bit_at(validity, bit_offset + r)) return ~null_slot;
      return ~slots[cell_of(r)];
    }, prefetch_cell);
    return out;
  }

  // Sorted: a value's code is its rank among the present values, that is its
  // cell's rank among the marked cells. Blocks of cells are counted, then each
  // block lists its first rows at its place and turns its cells into codes.
  const std::size_t blocks = ceil_div(cells, kCellBlock);
  const bool parallel_cells = parallel && cells >= kParallelCells;
  auto each_block = [&](auto&& body) {
    if (parallel_cells) parallel_each(blocks, body);
    else for (std::size_t c = 0; c < blocks; ++c) body(c);
  };
  std::vector<std::uint64_t> start(blocks + 1, 0);
  each_block([&](std::size_t c) {
    std::uint64_t k = 0;
    for (std::size_t i = c * kCellBlock, e = std::min(cells, i + kCellBlock); i < e; ++i) k += slots[i] != 0;
    start[c + 1] = k;
  });
  for (std::size_t c = 0; c < blocks; ++c) start[c + 1] += start[c];
  const std::uint64_t k = start[blocks];
  std::uint32_t null_code = kNoCode;
  if (null_slot != 0) null_code = as_code(k);
  else if (k > 0) check_code(k - 1);
  out.first_rows.resize(k + (null_slot != 0));
  std::uint64_t* first_rows = out.first_rows.data();
  each_block([&](std::size_t c) {
    std::uint64_t j = start[c];
    for (std::size_t i = c * kCellBlock, e = std::min(cells, i + kCellBlock); i < e; ++i) {
      if (slots[i] == 0) continue;
      first_rows[j] = ~slots[i];
      slots[i] = static_cast<std::uint32_t>(j++);
    }
  });
  if (null_slot != 0) first_rows[k] = ~null_slot;

  out.codes = build_row_codes(n, parallel, [&](std::size_t b, std::span<std::uint32_t> dst) {
    for (std::size_t i = 0; i < dst.size(); ++i) {
      const std::size_t r = b + i;
      if (r + kPrefetchAhead < n) prefetch_cell(r + kPrefetchAhead);
      if (validity && !bit_at(validity, bit_offset + r)) dst[i] = null_code;
      else dst[i] = slots[cell_of(r)];
    }
  });
  return out;
}

}  // namespace trakelo::factorization
