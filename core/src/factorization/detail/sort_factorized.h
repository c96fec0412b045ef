// Renumbering of a first-appearance factorization into ascending value
// order, the null code last.
#pragma once

#include <oneapi/tbb/parallel_sort.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "factorization/detail/key_map.h"
#include "factorization/detail/keys.h"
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

// A value's order key and its code, packed (12 bytes for a 64-bit key) when
// the key is a number: a mostly distinct column sorts one item per row.
template <class Order>
struct SortItem {
  Order key;
  std::uint32_t code;
};
template <class Order>
  requires std::is_arithmetic_v<Order>
struct __attribute__((packed)) SortItem<Order> {
  Order key;
  std::uint32_t code;
};

// codes[i] < first_rows.size() for every row; the value of code c is the one
// read at row first_rows[c]; distinct codes have distinct values and at most
// one code reads as null.
template <class Acc>
void sort_factorized(std::span<std::uint32_t> codes, std::vector<std::uint64_t>& first_rows, const Acc& acc) {
  const std::size_t k = first_rows.size();
  if (k == 0) return;
  using Order = decltype(Acc::order(std::declval<typename Acc::Key>()));
  using Item = SortItem<Order>;
  std::vector<Item> items;
  items.reserve(k);
  std::optional<std::uint32_t> null_code;
  for (std::size_t c = 0; c < k; ++c) {
    const std::uint64_t row = first_rows[c];
    if (Acc::kNullable && acc.is_null(row)) {
      null_code = static_cast<std::uint32_t>(c);
    } else {
      items.push_back(Item{Acc::order(acc.key(row)), static_cast<std::uint32_t>(c)});
    }
  }
  sort_items(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
  std::vector<std::uint32_t, TableAllocator<std::uint32_t>> table(k, 0);
  for (std::size_t p = 0; p < items.size(); ++p) table[items[p].code] = as_code(p);
  if (null_code) table[*null_code] = as_code(items.size());
  std::vector<Item>().swap(items);  // freed before the sorted first rows are made
  std::vector<std::uint64_t> sorted_rows(k);
  for (std::size_t c = 0; c < k; ++c) sorted_rows[table[c]] = first_rows[c];
  auto rewrite = [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) codes[i] = table[codes[i]];
  };
  if (use_pool(codes.size())) parallel_ranges(codes.size(), 16384, rewrite);
  else rewrite(0, codes.size());
  first_rows = std::move(sorted_rows);
}

}  // namespace trakelo::factorization
