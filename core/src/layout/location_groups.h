// Shared pieces of the per-user location measures: the exact location key,
// the row-access policies that let one per-group body serve both group
// layouts, and the row filters those measures apply.
//
// Callers validate the layout first: every position a policy yields lies in
// the index column (indexed) or the row columns (presorted), and every row
// number it yields lies in the row columns.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "utils/helpers.h"

namespace trakelo {

// A location is the exact pair of bit patterns of latitude and longitude:
// 0.0 and -0.0 differ, identical NaN patterns are one location.
struct LocationKey {
  std::uint64_t lat_bits = 0;
  std::uint64_t lon_bits = 0;
  friend bool operator==(const LocationKey&, const LocationKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const LocationKey& k) {
    return H::combine(std::move(h), k.lat_bits, k.lon_bits);
  }
};

inline std::uint64_t double_bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}
inline double bits_double(std::uint64_t b) {
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}
inline LocationKey location_key(double lat, double lon) { return {double_bits(lat), double_bits(lon)}; }

// Ranking of tallied locations: the larger count first, then the smaller
// latitude, then the smaller longitude, both in the IEEE 754 total order
// (-0.0 before +0.0). Keys are distinct, so the order is total.
inline bool ranks_before(std::uint64_t count_a, double lat_a, double lon_a, std::uint64_t count_b, double lat_b,
                         double lon_b) {
  if (count_a != count_b) return count_a > count_b;
  const std::uint64_t ka = total_order_key(lat_a), kb = total_order_key(lat_b);
  if (ka != kb) return ka < kb;
  return total_order_key(lon_a) < total_order_key(lon_b);
}

// Room reserved up front for a group's table: the group's size, capped so
// that one huge group does not reserve for rows that mostly repeat.
inline std::size_t table_reserve(std::size_t rows) { return rows < 65536 ? rows : 65536; }

// Indexed layout: group g lists the rows indices[p] for positions p from
// ends[g-1] (0 for g = 0) up to but excluding ends[g].
struct IndexedGroupRows {
  std::span<const std::size_t> indices;
  std::span<const std::size_t> ends;
  // Columns read at each listed row: fetched a few positions ahead, since
  // listed rows are scattered over the columns.
  const double* prefetch[3] = {nullptr, nullptr, nullptr};

  std::size_t groups() const { return ends.size(); }
  Range positions(std::size_t g) const { return {g == 0 ? 0 : ends[g - 1], ends[g]}; }
  std::size_t row(std::size_t p) const { return indices[p]; }
  static constexpr std::size_t kAhead = 16;
  void fetch_row(std::size_t p) const {
    const std::size_t r = indices[p];
    for (const double* c : prefetch)
      if (c) __builtin_prefetch(c + r);
  }
  // Before a forward walk over [begin, end): its first rows.
  void fetch_first(std::size_t begin, std::size_t end) const {
    for (std::size_t p = begin; p < end && p < begin + kAhead; ++p) fetch_row(p);
  }
  // Before a backward walk over [begin, end): its last rows.
  void fetch_last(std::size_t begin, std::size_t end) const {
    for (std::size_t p = end; p > begin && p + kAhead > end; --p) fetch_row(p - 1);
  }
  // Before visiting position p of a forward walk ending at `end`.
  void fetch_ahead(std::size_t p, std::size_t end) const {
    if (p + kAhead < end) fetch_row(p + kAhead);
  }
  // Before visiting position p of a backward walk stopping at `begin`.
  void fetch_behind(std::size_t p, std::size_t begin) const {
    if (p >= begin + kAhead) fetch_row(p - kAhead);
  }
};

// Presorted layout: group g is the rows ends[g-1] (0 for g = 0) up to but
// excluding ends[g] themselves.
struct PresortedGroupRows {
  std::span<const std::size_t> ends;

  std::size_t groups() const { return ends.size(); }
  Range positions(std::size_t g) const { return {g == 0 ? 0 : ends[g - 1], ends[g]}; }
  std::size_t row(std::size_t p) const { return p; }
  void fetch_first(std::size_t, std::size_t) const {}
  void fetch_last(std::size_t, std::size_t) const {}
  void fetch_ahead(std::size_t, std::size_t) const {}
  void fetch_behind(std::size_t, std::size_t) const {}
};

// Visits f(row) for the rows of group g, in order.
template <class Rows, class F>
inline void for_each_group_row(const Rows& rows, std::size_t g, F&& f) {
  const auto [b, e] = rows.positions(g);
  rows.fetch_first(b, e);
  for (std::size_t p = b; p < e; ++p) {
    rows.fetch_ahead(p, e);
    f(rows.row(p));
  }
}
// The same from the last row to the first.
template <class Rows, class F>
inline void for_each_group_row_reverse(const Rows& rows, std::size_t g, F&& f) {
  const auto [b, e] = rows.positions(g);
  rows.fetch_last(b, e);
  for (std::size_t p = e; p > b; --p) {
    rows.fetch_behind(p - 1, b);
    f(rows.row(p - 1));
  }
}

// Row filters. Every row counts (presorted location counts, home location).
struct EveryRow {
  bool operator()(std::size_t) const { return true; }
};
// A row counts when the mask (if any) marks it valid and its coordinates are
// finite.
struct ValidFiniteRow {
  std::span<const std::uint8_t> mask;  // empty: every row valid
  std::span<const double> latitudes;
  std::span<const double> longitudes;
  bool operator()(std::size_t r) const {
    if (!mask.empty() && !mask[r]) return false;
    return std::isfinite(latitudes[r]) && std::isfinite(longitudes[r]);
  }
};

}  // namespace trakelo
