// The per-user preprocessing frame shared by the filter, outlier,
// segmentation and simplification kernels (and, for its indexed half, by
// stay detection).
//
// A kernel sees one group at a time as a PointsView (layout/group_rows.h):
// the group's latitudes, longitudes (degrees) and times (seconds) in
// sequence order. The drivers
// below hand groups to the worker pool and write one output value per input
// row.
//
// Indexed layout (`IndexedInput`): group g is the rows listed at positions
// ends[g-1]..ends[g] of `indices`. A row is taken into its group's sequence
// only when it is usable (`UsableRow`: `valid`, if not empty, marks it and
// its latitude, longitude and time are finite); other rows get the function's excluded value. A row listed
// by several groups is written by the last of them in group order
// (`RowOwners`), so the output never depends on scheduling.
//
// Presorted layout: pairs (start, end) of rows, already in time order, with no
// validity or finiteness filter. Pairs must be validated before the drivers
// run (`validate_ranges`, `validate_disjoint_ranges` in layout/validate.h for
// per-row outputs).
//
// Usage (a keep-mask function):
//
//   struct MyKernel {            // one per task; holds reusable scratch
//     void operator()(const PointsView& pts, std::span<std::uint8_t> out);
//   };
//   auto mask = indexed_per_row<std::uint8_t>(in, 1, 0, [&] { return MyKernel{...}; });
//   auto mask = presorted_per_row<std::uint8_t>(n, lat, lon, t, ranges, 1, [&] { return MyKernel{...}; });
//
// Keep masks are computed as one byte per row and packed by the binding, so
// no two tasks ever share a word of the output.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "layout/group_rows.h"
#include "layout/validate.h"
#include "utils/helpers.h"
#include "utils/parallel.h"
#include "utils/result.h"

namespace trakelo {

// The indexed layout as the drivers read it. Columns have length n; `times`
// are seconds (NaN for a missing time). `valid` is empty when every row is
// valid. The layout must already be validated (validate_indexed_ends).
struct IndexedInput {
  std::span<const double> latitudes;
  std::span<const double> longitudes;
  std::span<const double> times;
  std::span<const std::size_t> indices;
  std::span<const std::size_t> ends;
  std::span<const std::uint8_t> valid;

  std::size_t rows() const { return latitudes.size(); }
  std::size_t groups() const { return ends.size(); }
  IndexedRows layout() const { return {indices, ends, rows()}; }
  // Valid rows with a finite latitude, longitude and time.
  UsableRow usable() const { return {latitudes, longitudes, valid, times}; }
};

// Output rows are written through the index column too: a hint keeps the
// writes a few rows ahead in flight. Only a hint: it never faults.
template <class T>
inline void prefetch_for_write(T* column, std::size_t r) {
  __builtin_prefetch(column + r, 1, 1);
}

// For every row, the last group (in group order) that lists it; rows no
// group lists have no owner. Built on the pool; deterministic. When no row
// is listed twice (the index builders' output) only a bitmap is built and
// every group owns the rows it lists.
class RowOwners {
 public:
  static RowOwners build(const IndexedInput& in);
  bool owns(std::size_t row, std::size_t group) const { return owner_.empty() || owner_[row] == group + 1; }

 private:
  std::vector<std::uint64_t> owner_;  // group + 1, 0 = none; empty when no row repeats
};

// Groups (or pairs) 0..count-1 on the pool in runs of consecutive items.
// make_state() is called once per run; body(state, item) for each item in
// ascending order.
template <class MakeState, class Body>
void for_each_group(std::size_t count, MakeState&& make_state, Body&& body) {
  parallel_ranges(count, 1, [&](std::size_t b, std::size_t e) {
    auto state = make_state();
    for (std::size_t g = b; g < e; ++g) body(state, g);
  });
}

// Indexed driver: output of n values set to `initial`; each group's taken
// points go to a per-task kernel (from make_kernel()) as
// kernel(points, values) with values.size() == points.size(); excluded rows
// get `excluded`. Empty sequences do not reach the kernel.
template <class T, class MakeKernel>
std::vector<T> indexed_per_row(const IndexedInput& in, T initial, T excluded, MakeKernel&& make_kernel) {
  std::vector<T> out(in.rows(), initial);
  if (in.groups() == 0) return out;
  const RowOwners owners = RowOwners::build(in);
  const IndexedRows layout = in.layout();
  const UsableRow usable = in.usable();
  struct State {
    decltype(make_kernel()) kernel;
    PointSequence seq;
    std::vector<T> values;
  };
  for_each_group(
      in.groups(), [&] { return State{make_kernel(), {}, {}}; },
      [&](State& s, std::size_t g) {
        gather_timed_points(layout, usable, g, s.seq, [&](std::size_t r, bool kept) {
          if (!kept && owners.owns(r, g)) out[r] = excluded;
        });
        if (s.seq.empty()) return;
        s.values.assign(s.seq.size(), initial);
        s.kernel(s.seq.view(), std::span<T>(s.values));
        const std::size_t m = s.seq.size();
        for (std::size_t i = 0; i < m; ++i) {
          if (i + IndexedRows::kAhead < m) prefetch_for_write(out.data(), s.seq.rows[i + IndexedRows::kAhead]);
          const std::size_t r = s.seq.rows[i];
          if (owners.owns(r, g)) out[r] = s.values[i];
        }
      });
  return out;
}

// Presorted driver: output of n values set to `initial`; each pair's rows go
// to a per-task kernel as kernel(points, out[start..end)). Pairs must be
// validated (start <= end <= every column's length) and must not overlap.
template <class T, class MakeKernel>
std::vector<T> presorted_per_row(std::size_t n, std::span<const double> lat, std::span<const double> lon,
                                 std::span<const double> t, std::span<const Range> ranges, T initial,
                                 MakeKernel&& make_kernel) {
  std::vector<T> out(n, initial);
  for_each_group(ranges.size(), [&] { return make_kernel(); },
                 [&](auto& kernel, std::size_t k) {
                   const auto [s, e] = ranges[k];
                   if (s >= e) return;
                   const std::size_t m = e - s;
                   PointsView pts{lat.subspan(s, m), lon.subspan(s, m), t.subspan(s, m)};
                   std::span<T> dst(out.data() + s, m);
                   std::fill(dst.begin(), dst.end(), initial);
                   kernel(pts, dst);
                 });
  return out;
}

}  // namespace trakelo
