// How the distance and gyration measures walk a group's rows. A layout says
// which rows a group lists (indexed: row numbers from an index column;
// presorted: the rows themselves; ranges: explicit (start, end) pairs) and a
// filter says which of them take part. Each per-group measure is written once
// against these, so the indexed and presorted forms share one body.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "utils/haversine.h"
#include "utils/helpers.h"
#include "utils/parallel.h"

namespace trakelo::group_rows {

inline Range positions_from_ends(std::span<const std::size_t> ends, std::size_t g) {
  return {g == 0 ? 0 : ends[g - 1], ends[g]};
}

// Group g is rows ends[g-1]..ends[g].
struct Presorted {
  static constexpr bool kContiguous = true;
  std::span<const std::size_t> ends;
  std::size_t groups() const { return ends.size(); }
  Range positions(std::size_t g) const { return positions_from_ends(ends, g); }
  // Rows are contiguous: the hardware prefetcher needs no hint.
  template <class F, class Ahead>
  void for_each_row(std::size_t g, F&& f, Ahead&&) const {
    auto [b, e] = positions(g);
    for (std::size_t r = b; r < e; ++r) f(r);
  }
};

// Group g is the pair ranges[g].
struct Ranges {
  static constexpr bool kContiguous = true;
  std::span<const Range> ranges;
  std::size_t groups() const { return ranges.size(); }
  Range positions(std::size_t g) const { return ranges[g]; }
  // Rows are contiguous: the hardware prefetcher needs no hint.
  template <class F, class Ahead>
  void for_each_row(std::size_t g, F&& f, Ahead&&) const {
    auto [b, e] = positions(g);
    for (std::size_t r = b; r < e; ++r) f(r);
  }
};

// Group g lists indices[ends[g-1]..ends[g]], in that order. Row numbers are
// checked against `rows` as they are read, so an index column that changes
// after validation can never lead outside the row columns.
struct Indexed {
  static constexpr bool kContiguous = false;
  std::span<const std::size_t> indices;
  std::span<const std::size_t> ends;
  std::size_t rows = 0;
  std::size_t groups() const { return ends.size(); }
  Range positions(std::size_t g) const { return positions_from_ends(ends, g); }
  // `ahead` is called with the row a few positions further on (and, at the
  // start, with the group's first rows), so that the scattered reads of a
  // long computation per row overlap.
  template <class F, class Ahead>
  void for_each_row(std::size_t g, F&& f, Ahead&& ahead) const {
    constexpr std::size_t kAhead = 16;
    auto [b, e] = positions(g);
    for (std::size_t p = b; p < e && p < b + kAhead; ++p) {
      const std::size_t first = indices[p];
      if (first < rows) ahead(first);
    }
    for (std::size_t p = b; p < e; ++p) {
      if (p + kAhead < e) {
        const std::size_t next = indices[p + kAhead];
        if (next < rows) ahead(next);
      }
      const std::size_t r = indices[p];
      if (r < rows) [[likely]]
        f(r);
    }
  }
};

// Filters: which listed rows take part. `prefetch` hints the values a
// measure will read at a row.
struct EveryRow {
  bool operator()(std::size_t) const { return true; }
  void prefetch(std::size_t) const {}
};

// Valid in the mask (an empty mask makes every row valid); the measure reads
// the coordinates.
struct ValidRow {
  std::span<const double> latitudes;
  std::span<const double> longitudes;
  std::span<const std::uint8_t> mask;
  bool operator()(std::size_t r) const { return mask.empty() || mask[r] != 0; }
  void prefetch(std::size_t r) const {
    __builtin_prefetch(latitudes.data() + r);
    __builtin_prefetch(longitudes.data() + r);
    if (!mask.empty()) __builtin_prefetch(mask.data() + r);
  }
};

// Valid, with a finite latitude and longitude.
struct UsableRow {
  std::span<const double> latitudes;
  std::span<const double> longitudes;
  std::span<const std::uint8_t> mask;
  bool operator()(std::size_t r) const {
    return (mask.empty() || mask[r] != 0) && std::isfinite(latitudes[r]) && std::isfinite(longitudes[r]);
  }
  void prefetch(std::size_t r) const {
    __builtin_prefetch(latitudes.data() + r);
    __builtin_prefetch(longitudes.data() + r);
    if (!mask.empty()) __builtin_prefetch(mask.data() + r);
  }
};

// Valid, with a finite latitude, longitude and time.
struct UsableTimedRow {
  std::span<const double> latitudes;
  std::span<const double> longitudes;
  std::span<const double> times;
  std::span<const std::uint8_t> mask;
  bool operator()(std::size_t r) const {
    return (mask.empty() || mask[r] != 0) && std::isfinite(latitudes[r]) && std::isfinite(longitudes[r]) &&
           std::isfinite(times[r]);
  }
  void prefetch(std::size_t r) const {
    __builtin_prefetch(latitudes.data() + r);
    __builtin_prefetch(longitudes.data() + r);
    __builtin_prefetch(times.data() + r);
    if (!mask.empty()) __builtin_prefetch(mask.data() + r);
  }
};

template <class Layout, class Filter, class F>
void for_each_kept_row(const Layout& layout, const Filter& keep, std::size_t g, F&& f) {
  layout.for_each_row(
      g,
      [&](std::size_t r) {
        if (keep(r)) f(r);
      },
      [&](std::size_t r) { keep.prefetch(r); });
}

// A group's kept points as two parallel arrays, in walking order.
struct PointsView {
  const double* latitudes;
  const double* longitudes;
  std::size_t size;
};

// Buffers a task reuses from group to group.
struct Scratch {
  std::vector<double> latitudes;
  std::vector<double> longitudes;
  std::vector<double> values;
};

// The kept points of group g: the column slice itself when the group is
// contiguous and keeps every row, otherwise gathered into the scratch (one
// tight pass, so the scattered reads overlap; the measure then runs over
// contiguous values).
template <class Layout, class Filter>
PointsView kept_points(const Layout& layout, const Filter& keep, std::span<const double> latitudes,
                       std::span<const double> longitudes, std::size_t g, Scratch& scratch) {
  if constexpr (Layout::kContiguous && std::is_same_v<Filter, EveryRow>) {
    auto [b, e] = layout.positions(g);
    return {latitudes.data() + b, longitudes.data() + b, e - b};
  } else {
    scratch.latitudes.clear();
    scratch.longitudes.clear();
    for_each_kept_row(layout, keep, g, [&](std::size_t r) {
      scratch.latitudes.push_back(latitudes[r]);
      scratch.longitudes.push_back(longitudes[r]);
    });
    return {scratch.latitudes.data(), scratch.longitudes.data(), scratch.latitudes.size()};
  }
}

// out[g] = body(g, scratch) for every group, on the pool, one scratch per
// task; each value depends on its group alone.
template <class T, class F>
std::vector<T> map_groups(std::size_t groups, F&& body) {
  std::vector<T> out(groups);
  parallel_ranges(groups, 1, [&](std::size_t b, std::size_t e) {
    Scratch scratch;
    for (std::size_t g = b; g < e; ++g) out[g] = body(g, scratch);
  });
  return out;
}

// Jumps between consecutive kept points, measured with haversine_km from the
// earlier point to the later one.
template <class Layout, class Filter>
struct PointJumps {
  Layout layout;
  Filter keep;
  std::span<const double> latitudes;
  std::span<const double> longitudes;
  std::size_t groups() const { return layout.groups(); }
  template <class F>
  void operator()(std::size_t g, Scratch& scratch, F&& f) const {
    const PointsView v = kept_points(layout, keep, latitudes, longitudes, g, scratch);
    if (v.size < 2) return;
    // The batch kernel gives each jump the bits haversine_km would.
    scratch.values.resize(v.size - 1);
    adjacent_haversine_distances_into_km({v.latitudes, v.size}, {v.longitudes, v.size}, 0, v.size, scratch.values);
    for (double d : scratch.values) f(d);
  }
};

// Jumps between every pair of adjacent rows of a contiguous group, through
// the vector kernel (no row skipped).
template <class Layout>
struct VectorJumps {
  Layout layout;
  std::span<const double> latitudes;
  std::span<const double> longitudes;
  std::size_t groups() const { return layout.groups(); }
  std::size_t count(std::size_t g) const {
    auto [b, e] = layout.positions(g);
    return e > b + 1 ? e - b - 1 : 0;
  }
  void write_into(std::size_t g, std::span<double> out) const {
    auto [b, e] = layout.positions(g);
    adjacent_haversine_distances_into_km(latitudes, longitudes, b, e, out);
  }
  template <class F>
  void operator()(std::size_t g, Scratch& scratch, F&& f) const {
    scratch.values.resize(count(g));
    write_into(g, scratch.values);
    for (double d : scratch.values) f(d);
  }
};

}  // namespace trakelo::group_rows
