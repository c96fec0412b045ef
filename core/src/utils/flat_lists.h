// Per-group results flattened in group order into one allocation: every
// group's output size is known first (checked offsets), then the groups fill
// their own slices on the worker pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "utils/huge_pages.h"
#include "utils/memory_fit.h"
#include "utils/parallel.h"

namespace trakelo {

// Group g owns values[starts[g]..ends[g]]; one entry per group (empty groups
// included), starts[0] = 0 and starts[g + 1] = ends[g].
struct FlatGroupLists {
  std::vector<std::uint64_t> starts;
  std::vector<std::uint64_t> ends;
  std::vector<double> values;
};

// Where the groups' outputs go: group g owns positions [at[g], at[g + 1]).
struct GroupSlices {
  std::vector<std::size_t> at;  // groups + 1 entries, at[0] = 0

  std::size_t groups() const { return at.size() - 1; }
  std::size_t total() const { return at.back(); }
  std::size_t begin(std::size_t g) const { return at[g]; }
  std::size_t end(std::size_t g) const { return at[g + 1]; }

  // The starts and ends columns of a flattened result.
  void bounds_into(std::vector<std::uint64_t>& starts, std::vector<std::uint64_t>& ends) const {
    starts.assign(at.begin(), at.end() - 1);
    ends.assign(at.begin() + 1, at.end());
  }
};

// Pass 1: size(g) on the pool for every group, then prefix sums in group
// order. The sizing pass is where an output that cannot be produced is
// refused (a size task may throw std::bad_alloc); a total beyond size_t
// throws std::bad_alloc. Both reach Python as MemoryError.
template <class Size>
GroupSlices size_groups(std::size_t groups, Size&& size) {
  GroupSlices s;
  s.at.assign(groups + 1, 0);
  parallel_each(groups, [&](std::size_t g) { s.at[g + 1] = size(g); });
  for (std::size_t g = 0; g < groups; ++g)
    if (__builtin_add_overflow(s.at[g], s.at[g + 1], &s.at[g + 1])) throw std::bad_alloc();
  return s;
}

// Sizes every group (pass 1), makes the one output allocation with
// allocate(total), then fills each group's slice on the pool (pass 2):
// fill(g, begin, end) writes exactly positions [begin, end) of the output.
// Offsets depend on the sizes only, so the result is the same on any number
// of threads.
template <class Size, class Allocate, class Fill>
GroupSlices size_then_fill(std::size_t groups, Size&& size, Allocate&& allocate, Fill&& fill) {
  GroupSlices s = size_groups(groups, size);
  allocate(s.total());
  parallel_each(groups, [&](std::size_t g) { fill(g, s.begin(g), s.end(g)); });
  return s;
}

// Where a group's size costs the same work as its output, each group builds
// its own buffer first; this moves them into one allocation in group order,
// put(k, g, j, item) storing item j of group g at output position k, and
// releases every buffer once copied.
template <class T, class Allocate, class Put>
GroupSlices flatten_group_buffers(std::vector<std::vector<T>>& parts, Allocate&& allocate, Put&& put) {
  return size_then_fill(
      parts.size(), [&](std::size_t g) { return parts[g].size(); }, allocate,
      [&](std::size_t g, std::size_t begin, std::size_t) {
        for (std::size_t j = 0; j < parts[g].size(); ++j) put(begin + j, g, j, parts[g][j]);
        std::vector<T>().swap(parts[g]);
      });
}

// Sizes every column to n elements. Columns that together could never be
// held in memory are refused first (std::bad_alloc), then all are reserved
// before any is written, so an impossible size fails (std::length_error or
// std::bad_alloc, both MemoryError in Python) before memory is touched.
template <class... Columns>
void size_columns(std::size_t n, Columns&... columns) {
  require_fits_in_memory(n, (sizeof(typename Columns::value_type) + ...));
  (reserve_in_huge_pages(columns, n), ...);
  (columns.resize(n), ...);
}

}  // namespace trakelo
