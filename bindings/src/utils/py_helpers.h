// Typed conversion of imported arrays (exact element type, no casting),
// index columns, the valid-row mask, millisecond times and the binding-side
// layout validators. Every failure raises ValueError with the exact text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "utils/arrow_bridge.h"
#include "utils/helpers.h"
#include "utils/result.h"

namespace trakelo::py {

// Typed views sharing the imported buffers (offset already applied).
const ColumnView& as_f64_array(const ImportedArray& a, const char* name);
const ColumnView& as_i32_array(const ImportedArray& a, const char* name);
const ColumnView& as_i64_array(const ImportedArray& a, const char* name);
const ColumnView& as_u8_array(const ImportedArray& a, const char* name);
const ColumnView& as_u32_array(const ImportedArray& a, const char* name);
const ColumnView& as_u64_array(const ImportedArray& a, const char* name);
const ColumnView& as_bool_array(const ImportedArray& a, const char* name);
const ColumnView& as_nullable_f64_array(const ImportedArray& a, const char* name);
const ColumnView& as_nullable_i64_array(const ImportedArray& a);  // messages name "timestamps_ms"
const ColumnView& as_nullable_u32_array(const ImportedArray& a, const char* name);
const ColumnView& as_nullable_u64_array(const ImportedArray& a, const char* name);
// Timestamp columns of microsecond unit (any time zone).
const ColumnView& as_timestamp_us_array(const ImportedArray& a, const char* name);
const ColumnView& as_nullable_timestamp_us_array(const ImportedArray& a, const char* name);

template <class T>
std::span<const T> values_of(const ColumnView& c) {
  return {c.typed<T>(), c.size()};
}
inline std::span<const double> f64_values(const ColumnView& c) { return values_of<double>(c); }
// A Boolean column's bits as one byte (0 or 1) per row, its offset applied.
std::vector<std::uint8_t> bool_bytes(const ColumnView& c);

// Index columns (UInt64, no nulls): an owned copy, or a view valid while the
// imported array lives.
std::vector<std::size_t> as_slice(const ImportedArray& a);
std::span<const std::uint64_t> as_u64_slice(const ImportedArray& a);

// One byte per row, 1 where every column is non-null; nullopt when no column
// has a null. Columns must be at least as long as the first (callers check).
using ValidRows = std::optional<std::vector<std::uint8_t>>;
ValidRows arrow_valid_rows(std::initializer_list<const ColumnView*> columns);
// The time column's stored missing-time marker also makes a row invalid.
ValidRows arrow_valid_rows_f64_i64(std::initializer_list<const ColumnView*> f64_columns, const ColumnView& times);
// The columns whose validity bitmaps that mask would test (every column that
// has one, when the mask would exist), for kernels that test the bitmaps at
// use; the missing-time marker is theirs to test.
std::vector<const ColumnView*> valid_row_bitmaps_f64_i64(std::initializer_list<const ColumnView*> f64_columns,
                                                         const ColumnView& times);
inline std::span<const std::uint8_t> mask_span(const ValidRows& v) {
  return v ? std::span<const std::uint8_t>(*v) : std::span<const std::uint8_t>();
}

// Milliseconds to seconds (v / 1000.0); the missing-time marker becomes NaN.
std::vector<double> ms_to_seconds(std::span<const std::int64_t> ms);
// Seconds to milliseconds, halves away from zero, saturating at the Int64
// range; NaN gives `nan_ms`.
std::int64_t seconds_to_ms(double s, std::int64_t nan_ms);
std::vector<std::int64_t> seconds_to_ms(std::span<const double> s, std::int64_t nan_ms);

// Binding-side validators (raise ValueError).
void validate_indexed_ends(std::size_t n, std::span<const std::size_t> indices, std::span<const std::size_t> ends);
std::vector<Range> ranges_from_ends(const ImportedArray& ends, std::size_t n);  // strict form

// Raises a kernel's message as ValueError.
inline void raise_if_error(const Status& s) {
  if (!s.ok()) raise_value_error(s.error());
}
template <class T>
T unwrap(Result<T>&& r) {
  if (!r.ok()) raise_value_error(r.error());
  return std::move(r).value();
}

}  // namespace trakelo::py
