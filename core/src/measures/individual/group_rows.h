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
#include <vector>

#include "utils/haversine.h"
#include "utils/helpers.h"

namespace trakelo::group_rows {

inline Range positions_from_ends(std::span<const std::size_t> ends, std::size_t g) {
  return {g == 0 ? 0 : ends[g - 1], ends[g]};
}

// Group g is rows ends[g-1]..ends[g].
struct Presorted {
  std::span<const std::size_t> ends;
  std::size_t groups() const { return ends.size(); }
  Range positions(std::size_t g) const { return positions_from_ends(ends, g); }
  template <class F>
  void for_each_row(std::size_t g, F&& f) const {
    auto [b, e] = positions(g);
    for (std::size_t r = b; r < e; ++r) f(r);
  }
};

// Group g is the pair ranges[g].
struct Ranges {
  std::span<const Range> ranges;
  std::size_t groups() const { return ranges.size(); }
  Range positions(std::size_t g) const { return ranges[g]; }
  template <class F>
  void for_each_row(std::size_t g, F&& f) const {
    auto [b, e] = positions(g);
    for (std::size_t r = b; r < e; ++r) f(r);
  }
};

// Group g lists indices[ends[g-1]..ends[g]], in that order. Row numbers are
// checked against `rows` as they are read, so an index column that changes
// after validation can never lead outside the row columns.
struct Indexed {
  std::span<const std::size_t> indices;
  std::span<const std::size_t> ends;
  std::size_t rows = 0;
  std::size_t groups() const { return ends.size(); }
  Range positions(std::size_t g) const { return positions_from_ends(ends, g); }
  template <class F>
  void for_each_row(std::size_t g, F&& f) const {
    auto [b, e] = positions(g);
    for (std::size_t p = b; p < e; ++p) {
      const std::size_t r = indices[p];
      if (r < rows) [[likely]]
        f(r);
    }
  }
};

// Filters: which listed rows take part.
struct EveryRow {
  bool operator()(std::size_t) const { return true; }
};

// Valid in the mask (an empty mask makes every row valid).
struct ValidRow {
  std::span<const std::uint8_t> mask;
  bool operator()(std::size_t r) const { return mask.empty() || mask[r] != 0; }
};

// Valid, with a finite latitude and longitude.
struct UsableRow {
  std::span<const double> latitudes;
  std::span<const double> longitudes;
  std::span<const std::uint8_t> mask;
  bool operator()(std::size_t r) const {
    return (mask.empty() || mask[r] != 0) && std::isfinite(latitudes[r]) && std::isfinite(longitudes[r]);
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
};

template <class Layout, class Filter, class F>
void for_each_kept_row(const Layout& layout, const Filter& keep, std::size_t g, F&& f) {
  layout.for_each_row(g, [&](std::size_t r) {
    if (keep(r)) f(r);
  });
}

// Jumps between consecutive kept rows, measured with haversine_km from the
// earlier row to the later one.
template <class Layout, class Filter>
struct PointJumps {
  Layout layout;
  Filter keep;
  std::span<const double> latitudes;
  std::span<const double> longitudes;
  std::size_t groups() const { return layout.groups(); }
  template <class F>
  void operator()(std::size_t g, F&& f) const {
    bool have = false;
    double plat = 0.0, plon = 0.0;
    for_each_kept_row(layout, keep, g, [&](std::size_t r) {
      const double lat = latitudes[r], lon = longitudes[r];
      if (have) f(haversine_km(plat, plon, lat, lon));
      plat = lat;
      plon = lon;
      have = true;
    });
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
  void operator()(std::size_t g, F&& f) const {
    auto [b, e] = layout.positions(g);
    for (double d : adjacent_haversine_distances_km(latitudes, longitudes, b, e)) f(d);
  }
};

}  // namespace trakelo::group_rows
