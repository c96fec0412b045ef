// A group's jumps (great-circle distances between consecutive points), as
// the distance and jump-length measures read them. Both forms expose
// groups() and operator()(g, scratch, f), calling f(distance_km) per jump.
#pragma once

#include <cstddef>
#include <span>

#include "layout/group_rows.h"
#include "utils/haversine.h"

namespace trakelo {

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
  void operator()(std::size_t g, GroupScratch& scratch, F&& f) const {
    const PointsView v = kept_points(layout, keep, latitudes, longitudes, g, scratch.points);
    for (std::size_t i = 1; i < v.size(); ++i) f(haversine_km(v.lat[i - 1], v.lon[i - 1], v.lat[i], v.lon[i]));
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
  void operator()(std::size_t g, GroupScratch& scratch, F&& f) const {
    scratch.values.resize(count(g));
    write_into(g, scratch.values);
    for (double d : scratch.values) f(d);
  }
};

}  // namespace trakelo
