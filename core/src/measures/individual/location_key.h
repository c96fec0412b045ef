// What the per-user location measures share beyond the row walks
// (layout/group_rows.h): the exact location key, the ranking of tallied
// locations and the size of a group's table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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

}  // namespace trakelo
