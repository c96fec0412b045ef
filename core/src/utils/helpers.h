// Small numeric helpers shared by every family, the row range type and the
// layout messages (the validators are in layout/validate.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "index columns are 64-bit");

#include "utils/result.h"

namespace trakelo {

using Range = std::pair<std::size_t, std::size_t>;  // [start, end)

namespace msg {
inline constexpr const char* kEndsNotMonotonic = "range ends must be monotonically non-decreasing";
inline constexpr const char* kEndOutsideIndex = "range end must be within index array bounds";
inline constexpr const char* kIndexOutsideCoords = "index must be within coordinate array bounds";
inline constexpr const char* kEndOutsideArray = "range end must be within array bounds";
inline constexpr const char* kLatLonLength = "latitudes and longitudes must have the same length";
inline constexpr const char* kStartAfterEnd = "range start must be less than or equal to range end";
inline constexpr const char* kEndOutsideCoords = "range end must be within coordinate array bounds";
inline constexpr const char* kGroupEndsStrict = "group ends must be monotonic and within input bounds";
inline constexpr const char* kFinalGroupEnd = "final group end must equal input length";
inline constexpr const char* kGroupCoordCount = "group coordinate arrays must match the number of groups";
inline constexpr const char* kTimeLength = "latitudes, longitudes, and time values must have the same length";
}  // namespace msg

// True when no value is NaN or infinite (empty: true). Chunks of 8192 values
// are tested on the pool with an early stop.
bool all_finite(std::span<const double> values);

// Median, reordering the slice: NaN when empty; the element at len/2 under
// the IEEE total order for odd lengths; for even lengths the mean of that
// element and the largest of the lower half. A slice holding any NaN gives NaN.
double median_slice_in_place(std::span<double> values);

// IEEE 754 total order of doubles as an unsigned key (-NaN < -inf < ... <
// -0 < +0 < ... < +inf < +NaN).
inline std::uint64_t total_order_key(double v) {
  std::uint64_t bits;
  static_assert(sizeof bits == sizeof v);
  __builtin_memcpy(&bits, &v, sizeof bits);
  return (bits >> 63) ? ~bits : (bits | 0x8000000000000000ULL);
}
inline bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

// Checked size arithmetic: false on overflow.
inline bool checked_mul(std::size_t a, std::size_t b, std::size_t& out) { return !__builtin_mul_overflow(a, b, &out); }
inline bool checked_add(std::size_t a, std::size_t b, std::size_t& out) { return !__builtin_add_overflow(a, b, &out); }

}  // namespace trakelo
