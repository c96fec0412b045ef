// How every per-group kernel walks a group's rows. A layout says which rows
// a group lists (indexed: row numbers from an index column; presorted: the
// rows ends[g-1]..ends[g] themselves; ranges: explicit (start, end) pairs)
// and a filter says which of them take part. Each per-group kernel is written
// once against these, so the indexed and presorted forms share one body.
//
// Callers validate the layout first (layout/validate.h). The indexed layout
// still checks every row number as it reads it: a row outside the columns is
// skipped, so an index column that changed after validation can never lead
// outside them.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include "utils/arrow_column.h"
#include "utils/helpers.h"
#include "utils/parallel.h"

namespace trakelo {

inline Range positions_from_ends(std::span<const std::size_t> ends, std::size_t g) {
  return {g == 0 ? 0 : ends[g - 1], ends[g]};
}

// Walks: visit(r) returns false to stop (the walk then returns false);
// hint.prefetch(r) hints a row a scattered layout will visit soon (`hint` is
// the filter, which knows what it and the kernel read at a row).

// Rows of a contiguous group, forwards or backwards. Contiguous rows need no
// prefetch hint: the hardware prefetcher sees the stride.
template <class Visit>
bool walk_contiguous(Range pos, bool reverse, Visit&& visit) {
  const auto [b, e] = pos;
  if (!reverse) {
    for (std::size_t r = b; r < e; ++r)
      if (!visit(r)) return false;
  } else {
    for (std::size_t r = e; r > b; --r)
      if (!visit(r - 1)) return false;
  }
  return true;
}

// Group g is rows ends[g-1]..ends[g].
struct PresortedRows {
  static constexpr bool kContiguous = true;
  std::span<const std::size_t> ends;
  std::size_t groups() const { return ends.size(); }
  Range positions(std::size_t g) const { return positions_from_ends(ends, g); }
  template <class Visit, class Hint>
  bool walk(std::size_t g, bool reverse, Visit&& visit, const Hint&) const {
    return walk_contiguous(positions(g), reverse, visit);
  }
};

// Group g is the pair ranges[g].
struct RangeRows {
  static constexpr bool kContiguous = true;
  std::span<const Range> ranges;
  std::size_t groups() const { return ranges.size(); }
  Range positions(std::size_t g) const { return ranges[g]; }
  template <class Visit, class Hint>
  bool walk(std::size_t g, bool reverse, Visit&& visit, const Hint&) const {
    return walk_contiguous(positions(g), reverse, visit);
  }
};

// Group g lists indices[ends[g-1]..ends[g]], in that order. Row numbers are
// checked against `rows` as they are read.
struct IndexedRows {
  static constexpr bool kContiguous = false;
  // Listed rows are scattered over the columns: hinting the row this many
  // positions further on keeps several cache misses in flight.
  static constexpr std::size_t kAhead = 16;
  std::span<const std::size_t> indices;
  std::span<const std::size_t> ends;
  std::size_t rows = 0;
  std::size_t groups() const { return ends.size(); }
  Range positions(std::size_t g) const { return positions_from_ends(ends, g); }

  template <class Visit, class Hint>
  bool walk(std::size_t g, bool reverse, Visit&& visit, const Hint& hint) const {
    const auto [b, e] = positions(g);
    const std::size_t m = e - b;
    // Position i of the walk (from the group's first listed row, or its last).
    auto at = [&](std::size_t i) { return indices[reverse ? e - 1 - i : b + i]; };
    for (std::size_t i = 0; i < m && i < kAhead; ++i)
      if (const std::size_t r = at(i); r < rows) hint.prefetch(r);
    for (std::size_t i = 0; i < m; ++i) {
      if (i + kAhead < m)
        if (const std::size_t r = at(i + kAhead); r < rows) hint.prefetch(r);
      const std::size_t r = at(i);
      if (r < rows) [[likely]]
        if (!visit(r)) return false;
    }
    return true;
  }
};

// Filters: which listed rows take part. `prefetch` hints the values a
// kernel will read at a row. It is always inlined: a separate function whose
// only effect is a hint looks side-effect free to the optimizer, which then
// drops the call and the hint with it.
struct EveryRow {
  bool operator()(std::size_t) const { return true; }
  void prefetch(std::size_t) const {}
};

// Valid in the mask (an empty mask makes every row valid); the kernel reads
// the coordinates whatever their values.
struct ValidRow {
  std::span<const double> latitudes;
  std::span<const double> longitudes;
  std::span<const std::uint8_t> mask;
  bool operator()(std::size_t r) const { return mask.empty() || mask[r] != 0; }
  [[gnu::always_inline]] void prefetch(std::size_t r) const {
    __builtin_prefetch(latitudes.data() + r);
    __builtin_prefetch(longitudes.data() + r);
    if (!mask.empty()) __builtin_prefetch(mask.data() + r);
  }
};

// Valid in the mask, with a finite latitude and longitude and, when `times`
// is given (not empty), a finite time.
struct UsableRow {
  std::span<const double> latitudes;
  std::span<const double> longitudes;
  std::span<const std::uint8_t> mask;
  std::span<const double> times = {};
  bool operator()(std::size_t r) const {
    return (mask.empty() || mask[r] != 0) && std::isfinite(latitudes[r]) && std::isfinite(longitudes[r]) &&
           (times.empty() || std::isfinite(times[r]));
  }
  [[gnu::always_inline]] void prefetch(std::size_t r) const {
    __builtin_prefetch(latitudes.data() + r);
    __builtin_prefetch(longitudes.data() + r);
    if (!times.empty()) __builtin_prefetch(times.data() + r);
    if (!mask.empty()) __builtin_prefetch(mask.data() + r);
  }
};

// UsableRow over the caller's columns read in place instead of a copied
// mask and converted times: Int64 milliseconds (the smallest Int64 marks a
// missing time) become seconds (v / 1000.0) at use, and the listed validity
// bitmaps are tested at use. A row's time is read once per test, since
// another thread may change the column.
struct UsableMsRow {
  std::span<const double> latitudes;
  std::span<const double> longitudes;
  std::span<const std::int64_t> timestamps_ms;
  // Columns whose validity bitmaps decide, as a valid-row mask would.
  std::array<const ColumnView*, 3> bitmaps{};
  std::size_t n_bitmaps = 0;

  // Row r's time in seconds; false for the missing-time marker.
  bool time_of(std::size_t r, double& seconds) const {
    const std::int64_t ms = timestamps_ms[r];
    if (ms == std::numeric_limits<std::int64_t>::min()) return false;
    seconds = static_cast<double>(ms) / 1000.0;
    return true;
  }
  // The rest of usability: valid in the bitmaps, finite coordinates.
  bool located(std::size_t r) const {
    for (std::size_t k = 0; k < n_bitmaps; ++k)
      if (!bitmaps[k]->is_valid(r)) return false;
    return std::isfinite(latitudes[r]) && std::isfinite(longitudes[r]);
  }
  // Whether row r is usable; its time in seconds when it is.
  bool usable(std::size_t r, double& seconds) const { return located(r) && time_of(r, seconds); }
  [[gnu::always_inline]] void prefetch(std::size_t r) const {
    __builtin_prefetch(latitudes.data() + r);
    __builtin_prefetch(longitudes.data() + r);
    __builtin_prefetch(timestamps_ms.data() + r);
  }
};

// f(r) for the kept rows of group g, in walking order (backwards when
// `reverse`).
template <class Layout, class Filter, class F>
void for_each_kept_row(const Layout& layout, const Filter& keep, std::size_t g, F&& f, bool reverse = false) {
  layout.walk(
      g, reverse,
      [&](std::size_t r) {
        if (keep(r)) f(r);
        return true;
      },
      keep);
}

// Whether pred(r) holds at a kept row of group g; stops at the first.
template <class Layout, class Filter, class Pred>
bool any_kept_row(const Layout& layout, const Filter& keep, std::size_t g, Pred&& pred) {
  return !layout.walk(g, false, [&](std::size_t r) { return !(keep(r) && pred(r)); }, keep);
}

// One group's points, in walking order: equal-length slices of latitudes,
// longitudes (degrees) and, for the kernels that read them, times (seconds;
// empty otherwise).
struct PointsView {
  std::span<const double> lat;
  std::span<const double> lon;
  std::span<const double> t;
  std::size_t size() const { return lat.size(); }
  bool empty() const { return lat.empty(); }
};

// A group's points gathered from a scattered layout; reused from group to
// group by one task.
struct PointSequence {
  std::vector<double> lat, lon, t;
  std::vector<std::size_t> rows;  // input row of each point (timed gathers only)
  void clear() {
    lat.clear();
    lon.clear();
    t.clear();
    rows.clear();
  }
  std::size_t size() const { return lat.size(); }
  bool empty() const { return lat.empty(); }
  PointsView view() const { return {lat, lon, t}; }
};

// Buffers a task reuses from group to group.
struct GroupScratch {
  PointSequence points;
  std::vector<double> values;
};

// The kept points of group g (coordinates only): the column slices
// themselves when the group is contiguous and keeps every row, otherwise
// gathered into `seq` (one tight pass, so the scattered reads overlap; the
// kernel then runs over contiguous values).
template <class Layout, class Filter>
PointsView kept_points(const Layout& layout, const Filter& keep, std::span<const double> latitudes,
                       std::span<const double> longitudes, std::size_t g, PointSequence& seq) {
  if constexpr (Layout::kContiguous && std::is_same_v<Filter, EveryRow>) {
    auto [b, e] = layout.positions(g);
    return {latitudes.subspan(b, e - b), longitudes.subspan(b, e - b), {}};
  } else {
    seq.clear();
    for_each_kept_row(layout, keep, g, [&](std::size_t r) {
      seq.lat.push_back(latitudes[r]);
      seq.lon.push_back(longitudes[r]);
    });
    return seq.view();
  }
}

// The kept rows of group g with their times and row numbers, into `seq`
// (cleared first); on_listed(r, kept) for every listed row, in order.
template <class Layout, class OnListed>
void gather_timed_points(const Layout& layout, const UsableRow& keep, std::size_t g, PointSequence& seq,
                         OnListed&& on_listed) {
  seq.clear();
  layout.walk(
      g, false,
      [&](std::size_t r) {
        const bool kept = keep(r);
        on_listed(r, kept);
        if (!kept) return true;
        seq.lat.push_back(keep.latitudes[r]);
        seq.lon.push_back(keep.longitudes[r]);
        seq.t.push_back(keep.times[r]);
        seq.rows.push_back(r);
        return true;
      },
      keep);
}

// out[g] = body(g, scratch) for every group, on the pool, one scratch per
// task; each value depends on its group alone.
template <class T, class F>
std::vector<T> map_groups(std::size_t groups, F&& body) {
  std::vector<T> out(groups);
  parallel_ranges(groups, 1, [&](std::size_t b, std::size_t e) {
    GroupScratch scratch;
    for (std::size_t g = b; g < e; ++g) out[g] = body(g, scratch);
  });
  return out;
}

}  // namespace trakelo
