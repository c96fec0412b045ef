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
    if (v.size() < 2) return;
    // The batch kernel gives each jump the bits haversine_km would.
    scratch.values.resize(v.size() - 1);
    adjacent_haversine_distances_into_km(v.lat, v.lon, 0, v.size(), scratch.values);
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
  void operator()(std::size_t g, GroupScratch& scratch, F&& f) const {
    scratch.values.resize(count(g));
    write_into(g, scratch.values);
    for (double d : scratch.values) f(d);
  }
};

}  // namespace trakelo
