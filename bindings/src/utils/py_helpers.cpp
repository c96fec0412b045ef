/*
 * Converts imported Arrow arrays into typed column views after checking the exact element type,
 * and for non-nullable forms that no row is null. It also builds owned index copies, valid-row
 * byte masks from validity bitmaps and the missing-time marker, and conversions between integer
 * milliseconds and seconds. Every failed check throws through raise_value_error or unwrap, so the
 * binding unwinds to its edge rather than getting an error code back.
 */
#include "utils/py_helpers.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "layout/validate.h"
#include "utils/huge_pages.h"
#include "utils/py_messages.h"

namespace trakelo::py {

namespace {

// The type is checked before nulls, so a wrong-type array that also has nulls reports the type.
// The returned reference is the array's own view and lives only as long as `a`.
const ColumnView& typed(const ImportedArray& a, TypeId want, const char* type_word, const char* name,
                        bool nullable) {
  if (a.type() != want) raise_value_error(msg::wrong_arrow_type(type_word, name));
  if (!nullable && a.null_count() > 0)
    raise_value_error(msg::arrow_array_nulls(name));
  return a.view();
}

}  // namespace

const ColumnView& as_f64_array(const ImportedArray& a, const char* name) {
  return typed(a, TypeId::Float64, "float64", name, false);
}
const ColumnView& as_i32_array(const ImportedArray& a, const char* name) {
  return typed(a, TypeId::Int32, "int32", name, false);
}
const ColumnView& as_i64_array(const ImportedArray& a, const char* name) {
  return typed(a, TypeId::Int64, "int64", name, false);
}
const ColumnView& as_u8_array(const ImportedArray& a, const char* name) {
  return typed(a, TypeId::UInt8, "uint8", name, false);
}
const ColumnView& as_u32_array(const ImportedArray& a, const char* name) {
  return typed(a, TypeId::UInt32, "uint32", name, false);
}
const ColumnView& as_u64_array(const ImportedArray& a, const char* name) {
  return typed(a, TypeId::UInt64, "uint64", name, false);
}
const ColumnView& as_bool_array(const ImportedArray& a, const char* name) {
  return typed(a, TypeId::Boolean, "bool", name, false);
}
std::vector<std::uint8_t> bool_bytes(const ColumnView& c) {
  std::vector<std::uint8_t> out(c.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = c.bool_value(i) ? 1 : 0;
  return out;
}
const ColumnView& as_nullable_f64_array(const ImportedArray& a, const char* name) {
  return typed(a, TypeId::Float64, "float64", name, true);
}
const ColumnView& as_nullable_i64_array(const ImportedArray& a) {
  return typed(a, TypeId::Int64, "int64", "timestamps_ms", true);
}
const ColumnView& as_nullable_u32_array(const ImportedArray& a, const char* name) {
  return typed(a, TypeId::UInt32, "uint32", name, true);
}
const ColumnView& as_nullable_u64_array(const ImportedArray& a, const char* name) {
  return typed(a, TypeId::UInt64, "uint64", name, true);
}

// Only the unit is compared, so a timestamp[us] column in any time zone passes. The non-nullable
// form reuses this check and then rejects nulls.
const ColumnView& as_nullable_timestamp_us_array(const ImportedArray& a, const char* name) {
  if (a.type() != TypeId::Timestamp || a.parsed_type().unit != TimeUnit::Micro)
    raise_value_error(msg::wrong_arrow_type("timestamp[us]", name));
  return a.view();
}
const ColumnView& as_timestamp_us_array(const ImportedArray& a, const char* name) {
  const ColumnView& v = as_nullable_timestamp_us_array(a, name);
  if (a.null_count() > 0) raise_value_error(msg::arrow_array_nulls(name));
  return v;
}

// Index arrays use fixed messages that name no parameter. The span reads the imported buffer in
// place and is valid only while `a` lives.
std::span<const std::uint64_t> as_u64_slice(const ImportedArray& a) {
  if (a.type() != TypeId::UInt64) raise_value_error(msg::kIndexArrayType);
  if (a.null_count() > 0) raise_value_error(msg::kIndexArrayNulls);
  return values_of<std::uint64_t>(a.view());
}

// The copy widens each uint64 to size_t, into storage reserved in huge pages.
std::vector<std::size_t> as_slice(const ImportedArray& a) {
  auto v = as_u64_slice(a);
  std::vector<std::size_t> out;
  reserve_in_huge_pages(out, v.size());
  out.assign(v.begin(), v.end());
  return out;
}

namespace {
// A bitmap whose null count is zero counts as having no nulls, so such a column alone never makes
// a mask.
bool has_nulls(const ColumnView* c) { return c->validity && c->null_count > 0; }

// A column without a bitmap leaves the mask unchanged. Each column is read for mask.size() rows,
// which is why columns must be at least as long as the first.
void and_validity(std::vector<std::uint8_t>& mask, const ColumnView* c) {
  if (!c->validity) return;
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] &= static_cast<std::uint8_t>(c->is_valid(i));
}
}  // namespace

ValidRows arrow_valid_rows(std::initializer_list<const ColumnView*> columns) {
  bool any = false;
  for (auto* c : columns) any |= has_nulls(c);
  if (!any || columns.size() == 0) return std::nullopt;
  // For example, two 4-row columns with a null at row 1 in the first and at row 3 in the second
  // give {1, 0, 1, 0}.
  std::vector<std::uint8_t> mask((*columns.begin())->size(), 1);
  for (auto* c : columns) and_validity(mask, c);
  return mask;
}

namespace {
// A stored smallest Int64 is the missing-time marker: such a row is as
// unusable as a null one.
bool is_missing_time(std::int64_t v) { return v == std::numeric_limits<std::int64_t>::min(); }

// Every row's stored value is read, including rows already marked null by the bitmap.
bool has_missing_time(const ColumnView& times) {
  const std::int64_t* t = times.typed<std::int64_t>();
  bool marker = false;
  for (std::size_t i = 0, n = times.size(); i < n; ++i) marker |= is_missing_time(t[i]);
  return marker;
}
}  // namespace

ValidRows arrow_valid_rows_f64_i64(std::initializer_list<const ColumnView*> f64_columns, const ColumnView& times) {
  // The marker is checked first because it alone can require a mask when no column has a null.
  const bool marker = has_missing_time(times);
  bool any = marker || has_nulls(&times);
  for (auto* c : f64_columns) any |= has_nulls(c);
  if (!any) return std::nullopt;
  const std::int64_t* t = times.typed<std::int64_t>();
  const std::size_t n = times.size();
  std::vector<std::uint8_t> mask(n, 1);
  for (auto* c : f64_columns) and_validity(mask, c);
  and_validity(mask, &times);
  // Marker rows are cleared after the bitmaps are applied. For example, times {0, min, 5} with no
  // nulls give {1, 0, 1}.
  if (marker)
    for (std::size_t i = 0; i < n; ++i)
      if (is_missing_time(t[i])) mask[i] = 0;
  return mask;
}

std::vector<const ColumnView*> valid_row_bitmaps_f64_i64(std::initializer_list<const ColumnView*> f64_columns,
                                                         const ColumnView& times) {
  std::vector<const ColumnView*> with_bitmap;
  bool any = has_nulls(&times);
  for (auto* c : f64_columns) {
    any |= has_nulls(c);
    if (c->validity) with_bitmap.push_back(c);
  }
  if (times.validity) with_bitmap.push_back(&times);
  // Without a null the mask exists only for a missing-time marker; the
  // column is scanned for one only when a bitmap would then count.
  if (!any && !with_bitmap.empty()) any = has_missing_time(times);
  // After this, the list is non-empty only when arrow_valid_rows_f64_i64 would return a mask. The
  // times column, when it has a bitmap, comes last.
  if (!any) with_bitmap.clear();
  return with_bitmap;
}

std::vector<double> ms_to_seconds(std::span<const std::int64_t> ms) {
  std::vector<double> out;
  reserve_in_huge_pages(out, ms.size());
  // For example, 1500 gives 1.5 and the smallest Int64 gives NaN rather than a huge negative
  // number of seconds.
  for (const std::int64_t v : ms)
    out.push_back(is_missing_time(v) ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(v) / 1000.0);
  return out;
}

std::int64_t seconds_to_ms(double s, std::int64_t nan_ms) {
  const double v = std::round(s * 1000.0);
  // NaN is tested before the range checks because every comparison with NaN is false and casting
  // it would be undefined.
  if (std::isnan(v)) return nan_ms;
  // 9223372036854775807.0 rounds to 2^63 as a double, so every value left after these two tests
  // fits in Int64. Infinities saturate here too. A product of 2.5 rounds to 3, and -2.5 to -3.
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::vector<std::int64_t> seconds_to_ms(std::span<const double> s, std::int64_t nan_ms) {
  std::vector<std::int64_t> out(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) out[i] = seconds_to_ms(s[i], nan_ms);
  return out;
}

void validate_indexed_ends(std::size_t n, std::span<const std::size_t> indices, std::span<const std::size_t> ends) {
  // The core validator's Status is raised as ValueError with the validator's own text.
  raise_if_error(trakelo::validate_indexed_ends(n, indices, ends));
}

std::vector<Range> ranges_from_ends(const ImportedArray& ends, std::size_t n) {
  // Type and null errors on `ends` come from as_u64_slice before the range rules are checked.
  return unwrap(strict_ranges_from_ends(as_u64_slice(ends), n));
}

}  // namespace trakelo::py
