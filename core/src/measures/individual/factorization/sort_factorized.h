// Renumbering of a first-appearance factorization into ascending value
// order, the null code last.
#pragma once

#include <oneapi/tbb/parallel_sort.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "measures/individual/factorization/key_map.h"
#include "measures/individual/factorization/keys.h"
#include "utils/parallel.h"

namespace trakelo::factorization {

inline constexpr std::size_t kParallelRows = 100000;
inline constexpr std::size_t kParallelSortAbove = 20000;

inline bool use_pool(std::size_t rows) { return rows >= kParallelRows && pool_threads() >= 2; }

// Unstable sort by `less`, on the pool above 20,000 items. Callers sort
// items with distinct keys, so both give one order.
template <class It, class Less>
void sort_items(It first, It last, Less less) {
  if (static_cast<std::size_t>(last - first) > kParallelSortAbove) {
    oneapi::tbb::parallel_sort(first, last, less);
  } else {
    std::sort(first, last, less);
  }
}

// codes[i] < first_rows.size() for every row; the value of code c is the one
// read at row first_rows[c]; distinct codes have distinct values and at most
// one code reads as null.
template <class Acc>
void sort_factorized(std::span<std::uint32_t> codes, std::vector<std::uint64_t>& first_rows, const Acc& acc) {
  const std::size_t k = first_rows.size();
  if (k == 0) return;
  using Order = decltype(Acc::order(std::declval<typename Acc::Key>()));
  std::vector<std::pair<Order, std::uint32_t>> pairs;
  pairs.reserve(k);
  std::optional<std::uint32_t> null_code;
  for (std::size_t c = 0; c < k; ++c) {
    const std::uint64_t row = first_rows[c];
    if (Acc::kNullable && acc.is_null(row)) {
      null_code = static_cast<std::uint32_t>(c);
    } else {
      pairs.emplace_back(Acc::order(acc.key(row)), static_cast<std::uint32_t>(c));
    }
  }
  sort_items(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::uint32_t, TableAllocator<std::uint32_t>> table(k, 0);
  std::vector<std::uint64_t> sorted_rows;
  sorted_rows.reserve(k);
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    const std::uint32_t c = pairs[p].second;
    table[c] = as_code(p);
    sorted_rows.push_back(first_rows[c]);
  }
  if (null_code) {
    table[*null_code] = as_code(pairs.size());
    sorted_rows.push_back(first_rows[*null_code]);
  }
  std::vector<std::pair<Order, std::uint32_t>>().swap(pairs);
  auto rewrite = [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) codes[i] = table[codes[i]];
  };
  if (use_pool(codes.size())) parallel_ranges(codes.size(), 16384, rewrite);
  else rewrite(0, codes.size());
  first_rows = std::move(sorted_rows);
}

}  // namespace trakelo::factorization
