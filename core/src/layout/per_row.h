// The per-user preprocessing frame shared by the filter, outlier,
// segmentation and simplification kernels (and, for its indexed half, by
// stay detection).
//
// A kernel sees one group at a time as a PointsView: the group's latitudes,
// longitudes (degrees) and times (seconds) in sequence order. The drivers
// below hand groups to the worker pool and write one output value per input
// row.
//
// Indexed layout (`IndexedInput`): group g is the rows listed at positions
// ends[g-1]..ends[g] of `indices`. A row is taken into its group's sequence
// only when `valid` (if not empty) marks it and its latitude, longitude and
// time are finite; other rows get the function's excluded value. A row listed
// by several groups is written by the last of them in group order
// (`RowOwners`), so the output never depends on scheduling.
//
// Presorted layout: pairs (start, end) of rows, already in time order, with no
// validity or finiteness filter. Pairs must be validated before the drivers
// run (`validate_ranges`, `validate_disjoint_ranges` in utils/helpers.h for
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

#include "utils/helpers.h"
#include "utils/parallel.h"
#include "utils/result.h"

namespace trakelo {

// One group's points, in sequence order (three equal-length slices).
struct PointsView {
  std::span<const double> lat;
  std::span<const double> lon;
  std::span<const double> t;
  std::size_t size() const { return t.size(); }
  bool empty() const { return t.empty(); }
};

// A group's taken points, gathered from the indexed layout; reused per task.
struct PointSequence {
  std::vector<double> lat, lon, t;
  std::vector<std::size_t> rows;  // input row of each point
  void clear() {
    lat.clear();
    lon.clear();
    t.clear();
    rows.clear();
  }
  void push(double la, double lo, double ti, std::size_t r) {
    lat.push_back(la);
    lon.push_back(lo);
    t.push_back(ti);
    rows.push_back(r);
  }
  std::size_t size() const { return rows.size(); }
  bool empty() const { return rows.empty(); }
  PointsView view() const { return {lat, lon, t}; }
};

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
  std::size_t group_begin(std::size_t g) const { return g == 0 ? 0 : ends[g - 1]; }
  std::size_t group_end(std::size_t g) const { return ends[g]; }
  // Null rows and rows with a non-finite latitude, longitude or time.
  bool usable(std::size_t r) const {
    if (!valid.empty() && !valid[r]) return false;
    return std::isfinite(latitudes[r]) && std::isfinite(longitudes[r]) && std::isfinite(times[r]);
  }
};

// Rows are visited through the index column, so every column read is a
// random access; fetching a few positions ahead keeps several cache misses
// in flight. Only a hint: it never faults.
inline constexpr std::size_t kPrefetchAhead = 16;
template <class T>
inline void prefetch_row(const T* column, std::size_t r) {
  __builtin_prefetch(column + r, 0, 1);
}
template <class T>
inline void prefetch_row_for_write(T* column, std::size_t r) {
  __builtin_prefetch(column + r, 1, 1);
}

// Appends the usable rows listed at positions b..e-1 to `seq` (cleared
// first), calling on_excluded(position, row) for every other row.
template <class OnExcluded>
void gather_group(const IndexedInput& in, std::size_t b, std::size_t e, PointSequence& seq,
                  OnExcluded&& on_excluded) {
  seq.clear();
  const std::size_t* idx = in.indices.data();
  for (std::size_t p = b; p < e; ++p) {
    if (p + kPrefetchAhead < e) {
      const std::size_t ahead = idx[p + kPrefetchAhead];
      prefetch_row(in.latitudes.data(), ahead);
      prefetch_row(in.longitudes.data(), ahead);
      prefetch_row(in.times.data(), ahead);
      if (!in.valid.empty()) prefetch_row(in.valid.data(), ahead);
    }
    const std::size_t r = idx[p];
    if (!in.usable(r)) {
      on_excluded(p, r);
      continue;
    }
    seq.push(in.latitudes[r], in.longitudes[r], in.times[r], r);
  }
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

// Pairs must satisfy start <= end <= n. Overlap is allowed (per-pair results).
Status validate_ranges(std::size_t n, std::span<const Range> ranges);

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
  struct State {
    decltype(make_kernel()) kernel;
    PointSequence seq;
    std::vector<T> values;
  };
  for_each_group(
      in.groups(), [&] { return State{make_kernel(), {}, {}}; },
      [&](State& s, std::size_t g) {
        const std::size_t b = in.group_begin(g), e = in.group_end(g);
        if (b >= e) return;
        gather_group(in, b, e, s.seq, [&](std::size_t, std::size_t r) {
          if (owners.owns(r, g)) out[r] = excluded;
        });
        if (s.seq.empty()) return;
        s.values.assign(s.seq.size(), initial);
        s.kernel(s.seq.view(), std::span<T>(s.values));
        const std::size_t m = s.seq.size();
        for (std::size_t i = 0; i < m; ++i) {
          if (i + kPrefetchAhead < m) prefetch_row_for_write(out.data(), s.seq.rows[i + kPrefetchAhead]);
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
