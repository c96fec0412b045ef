// A read-only view of one imported Arrow array, as kernels see it. The
// binding layer owns the memory and has validated every buffer against the
// length and offset before a kernel gets the view, so kernels may index
// values [0, length) (plus `offset`) without further checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace trakelo {

enum class TypeId : std::uint8_t {
  Null,
  Boolean,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float16,
  Float32,
  Float64,
  Date32,
  Date64,
  Timestamp,
  Utf8,
  LargeUtf8,
  Utf8View,
  Binary,
  LargeBinary,
  BinaryView,
  Dictionary,
  Other,
};

// Integer element types (dictionary keys must be one).
inline bool is_integer_type(TypeId t) {
  switch (t) {
    case TypeId::Int8: case TypeId::Int16: case TypeId::Int32: case TypeId::Int64:
    case TypeId::UInt8: case TypeId::UInt16: case TypeId::UInt32: case TypeId::UInt64:
      return true;
    default:
      return false;
  }
}

enum class TimeUnit : std::uint8_t { Second, Milli, Micro, Nano };

// Arrow's 16-byte string/binary view.
struct BinaryViewCell {
  std::int32_t length;
  union {
    struct {
      char inlined[12];
    } small;
    struct {
      char prefix[4];
      std::int32_t buffer_index;
      std::int32_t offset;
    } ref;
  };
};
static_assert(sizeof(BinaryViewCell) == 16);

struct ColumnView {
  TypeId type = TypeId::Null;
  TimeUnit unit = TimeUnit::Second;  // Timestamp only
  std::int64_t length = 0;
  std::int64_t offset = 0;           // slot i is physical element offset + i
  std::int64_t null_count = 0;       // exact (computed at import when unknown)
  const std::uint8_t* validity = nullptr;  // bit (offset + i); null when absent
  const void* values = nullptr;      // fixed-width values, offsets, views, or dictionary keys
  const std::uint8_t* data = nullptr;  // string/binary bytes (offset layouts)
  const std::uint8_t* const* view_buffers = nullptr;  // view layouts: variadic data buffers
  const std::int64_t* view_buffer_sizes = nullptr;     // view layouts: their sizes, as validated
  std::int64_t n_view_buffers = 0;
  // Offset layouts: the first and last offsets as validated at import; a
  // reader that may see the offsets change keeps every row inside them.
  std::int64_t data_begin = 0;
  std::int64_t data_end = 0;
  const ColumnView* dictionary = nullptr;  // Dictionary only: the values

  std::size_t size() const { return static_cast<std::size_t>(length); }
  bool has_validity() const { return validity != nullptr; }
  bool is_valid(std::size_t i) const {
    if (!validity) return true;
    const std::uint64_t bit = static_cast<std::uint64_t>(offset) + i;
    return (validity[bit >> 3] >> (bit & 7)) & 1;
  }
  // Typed values already advanced past the offset.
  template <class T>
  const T* typed() const {
    return static_cast<const T*>(values) + offset;
  }
  bool bool_value(std::size_t i) const {
    const std::uint64_t bit = static_cast<std::uint64_t>(offset) + i;
    return (static_cast<const std::uint8_t*>(values)[bit >> 3] >> (bit & 7)) & 1;
  }
  // Bytes of row i of a string/binary column of any layout.
  std::string_view bytes(std::size_t i) const {
    const std::size_t p = static_cast<std::size_t>(offset) + i;
    switch (type) {
      case TypeId::Utf8:
      case TypeId::Binary: {
        auto* o = static_cast<const std::int32_t*>(values);
        return {reinterpret_cast<const char*>(data) + o[p], static_cast<std::size_t>(o[p + 1] - o[p])};
      }
      case TypeId::LargeUtf8:
      case TypeId::LargeBinary: {
        auto* o = static_cast<const std::int64_t*>(values);
        return {reinterpret_cast<const char*>(data) + o[p], static_cast<std::size_t>(o[p + 1] - o[p])};
      }
      case TypeId::Utf8View:
      case TypeId::BinaryView: {
        const auto& v = static_cast<const BinaryViewCell*>(values)[p];
        if (v.length <= 12) return {v.small.inlined, static_cast<std::size_t>(v.length)};
        return {reinterpret_cast<const char*>(view_buffers[v.ref.buffer_index]) + v.ref.offset,
                static_cast<std::size_t>(v.length)};
      }
      default:
        return {};
    }
  }
};

// Bytes per element of fixed-width types; 0 for others (bit-packed Boolean
// included).
inline int fixed_width_bytes(TypeId t) {
  switch (t) {
    case TypeId::Int8: case TypeId::UInt8: return 1;
    case TypeId::Int16: case TypeId::UInt16: case TypeId::Float16: return 2;
    case TypeId::Int32: case TypeId::UInt32: case TypeId::Float32: case TypeId::Date32: return 4;
    case TypeId::Int64: case TypeId::UInt64: case TypeId::Float64: case TypeId::Date64: case TypeId::Timestamp:
      return 8;
    default: return 0;
  }
}

inline bool is_string_like(TypeId t) {
  return t == TypeId::Utf8 || t == TypeId::LargeUtf8 || t == TypeId::Utf8View || t == TypeId::Binary ||
         t == TypeId::LargeBinary || t == TypeId::BinaryView;
}

}  // namespace trakelo
