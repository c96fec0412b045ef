// Small numeric helpers shared by every family and the row range type (the
// layout validators are in layout/validate.h, messages in utils/messages.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "index columns are 64-bit");

#include "utils/messages.h"
#include "utils/result.h"

namespace trakelo {

using Range = std::pair<std::size_t, std::size_t>;  // [start, end)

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
// Integer division rounded towards minus infinity (b > 0).
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

inline bool checked_mul(std::size_t a, std::size_t b, std::size_t& out) { return !__builtin_mul_overflow(a, b, &out); }
inline bool checked_add(std::size_t a, std::size_t b, std::size_t& out) { return !__builtin_add_overflow(a, b, &out); }

}  // namespace trakelo
