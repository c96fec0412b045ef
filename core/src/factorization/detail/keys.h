// Keys of factorized columns: how one row's value is read, compared, ordered
// and hashed. Every factorization path reads a column only through one of
// these accessors, so the paths agree on what "equal values" means.
//
// An accessor provides:
//   Key                 the hashable, comparable key of a non-null row
//   kNullable           whether is_null can ever return true
//   is_null(i), key(i)  row i of the column (offset already applied)
//   order(key)          a value whose operator< is the column's value order
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "utils/arrow_column.h"
#include "factorization/messages.h"
#include "utils/result.h"

namespace trakelo::factorization {

// Codes run from 0 to 4294967294; 4294967295 marks "no code".
inline constexpr std::uint64_t kMaxCode = 4294967294ULL;
inline constexpr std::uint32_t kNoCode = 0xFFFFFFFFu;

// Every count or position that becomes a code passes this check.
inline void check_code(std::uint64_t v) {
  if (v > kMaxCode) [[unlikely]]
    internal_failure(msg::kCodeLimit);
}

inline std::uint32_t as_code(std::uint64_t v) {
  check_code(v);
  return static_cast<std::uint32_t>(v);
}

inline bool bit_at(const std::uint8_t* bits, std::uint64_t i) { return (bits[i >> 3] >> (i & 7)) & 1; }

// Total-order key of a float: one key for +0 and -0, one for every NaN; as
// unsigned integers the keys order -inf < ... < -0 = +0 < ... < +inf < NaN.
inline std::uint64_t total_f64(double v) {
  if (v == 0.0) return 0x8000000000000000ULL;
  if (v != v) return 0xFFF8000000000000ULL;
  const std::uint64_t b = std::bit_cast<std::uint64_t>(v);
  // ~b for negatives, b with the sign bit set otherwise: without a branch,
  // which signs drawn at random would mispredict half the time.
  return b ^ ((0 - (b >> 63)) | 0x8000000000000000ULL);
}

// Integer, date and timestamp columns: the stored bit pattern is the key; the
// order is the type's own (signed or unsigned).
template <class T, bool Nullable>
struct FixedKeys {
  using Key = std::make_unsigned_t<T>;
  static constexpr bool kNullable = Nullable;
  const T* values = nullptr;
  const std::uint8_t* validity = nullptr;
  std::uint64_t bit_offset = 0;

  explicit FixedKeys(const ColumnView& c)
      : values(c.typed<T>()), validity(c.validity), bit_offset(static_cast<std::uint64_t>(c.offset)) {}
  bool is_null(std::size_t i) const {
    if constexpr (Nullable) return !bit_at(validity, bit_offset + i);
    else return false;
  }
  Key key(std::size_t i) const { return static_cast<Key>(values[i]); }
  static T order(Key k) { return static_cast<T>(k); }
};

// Float32 and Float64 columns, keyed by the total-order key of the value
// widened to 64 bits.
template <class F, bool Nullable>
struct FloatKeys {
  using Key = std::uint64_t;
  static constexpr bool kNullable = Nullable;
  const F* values = nullptr;
  const std::uint8_t* validity = nullptr;
  std::uint64_t bit_offset = 0;

  explicit FloatKeys(const ColumnView& c)
      : values(c.typed<F>()), validity(c.validity), bit_offset(static_cast<std::uint64_t>(c.offset)) {}
  bool is_null(std::size_t i) const {
    if constexpr (Nullable) return !bit_at(validity, bit_offset + i);
    else return false;
  }
  Key key(std::size_t i) const { return total_f64(static_cast<double>(values[i])); }
  static std::uint64_t order(Key k) { return k; }
};

enum class ByteLayout { Offsets32, Offsets64, Views };

// String and binary columns: the row's bytes, borrowed from the column. The
// order is bytewise on unsigned bytes, a proper prefix first (char_traits
// compares chars as unsigned char). The column is read in place and more than
// once, while another thread may change it: every row's bytes are checked at
// use against the bounds validated at import.
template <ByteLayout L, bool Nullable>
struct ByteKeys {
  using Key = std::string_view;
  static constexpr bool kNullable = Nullable;
  const void* slots = nullptr;  // offsets or views, advanced to the first row
  const char* data = "";
  const std::uint8_t* const* buffers = nullptr;
  const std::int64_t* buffer_sizes = nullptr;
  std::int64_t n_buffers = 0;
  std::int64_t data_begin = 0, data_end = 0;
  const std::uint8_t* validity = nullptr;
  std::uint64_t bit_offset = 0;

  explicit ByteKeys(const ColumnView& c)
      : buffers(c.view_buffers),
        buffer_sizes(c.view_buffer_sizes),
        n_buffers(c.n_view_buffers),
        data_begin(c.data_begin),
        data_end(c.data_end),
        validity(c.validity),
        bit_offset(static_cast<std::uint64_t>(c.offset)) {
    if constexpr (L == ByteLayout::Offsets32) slots = static_cast<const std::int32_t*>(c.values) + c.offset;
    else if constexpr (L == ByteLayout::Offsets64) slots = static_cast<const std::int64_t*>(c.values) + c.offset;
    else slots = static_cast<const BinaryViewCell*>(c.values) + c.offset;
    if (c.data) data = reinterpret_cast<const char*>(c.data);
  }
  bool is_null(std::size_t i) const {
    if constexpr (Nullable) return !bit_at(validity, bit_offset + i);
    else return false;
  }
  Key key(std::size_t i) const {
    if constexpr (L == ByteLayout::Views) {
      const BinaryViewCell& cell = static_cast<const BinaryViewCell*>(slots)[i];
      const std::int32_t length = cell.length;
      if (length >= 0 && length <= 12) return {cell.small.inlined, static_cast<std::size_t>(length)};
      const std::int32_t b = cell.ref.buffer_index, offset = cell.ref.offset;
      if (length < 0 || b < 0 || b >= n_buffers || offset < 0 || std::int64_t{offset} + length > buffer_sizes[b])
        [[unlikely]] changed_during_call();
      return {reinterpret_cast<const char*>(buffers[b]) + offset, static_cast<std::size_t>(length)};
    } else {
      using Offset = std::conditional_t<L == ByteLayout::Offsets32, std::int32_t, std::int64_t>;
      const auto* o = static_cast<const Offset*>(slots);
      const std::int64_t begin = o[i], end = o[i + 1];
      if (begin < data_begin || end < begin || end > data_end) [[unlikely]]
        changed_during_call();
      return {data + begin, static_cast<std::size_t>(end - begin)};
    }
  }
  static std::string_view order(Key k) { return k; }

 private:
  [[noreturn]] static void changed_during_call() { input_changed(msg::kColumnChanged); }
};

// The stateless fast multiplicative hash of a fixed-width key, zero-extended.
inline std::uint64_t fast_hash(std::uint64_t x) { return std::rotl(x * 0xf1357aea2e62a9c5ULL, 26); }

}  // namespace trakelo::factorization
