/*
 * Builds unsorted grouping codes from a view whose validity bitmap and fixed-width values buffer
 * are owned copies, so repeated reads see one state, and returns only the codes.
 */
#include "factorization/grouping_codes.h"

#include <cstring>

#include "factorization/factorize.h"

namespace trakelo {

namespace {

std::vector<std::uint8_t> copy_bytes(const void* p, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (n != 0) std::memcpy(out.data(), p, n);
  return out;
}

}  // namespace

Result<std::vector<std::uint32_t>> codes_for_grouping(const ColumnView& column, TypeId dictionary_key) {
  ColumnView view = column;
  // Buffers are indexed from position 0, with the offset applied on reading, so the copy spans
  // offset + size slots: offset 3 and 10 rows copy 13 values and a 2-byte bitmap.
  const std::size_t slots = static_cast<std::size_t>(column.offset) + column.size();
  std::vector<std::uint8_t> values, validity;
  if (column.validity) {
    validity = copy_bytes(column.validity, (slots + 7) / 8);
    view.validity = validity.data();
  }
  const auto width = static_cast<std::size_t>(fixed_width_bytes(column.type == TypeId::Dictionary ? dictionary_key : column.type));
  // A Dictionary column copies its keys; Boolean values are bit-packed, so they take a bitmap's
  // byte count.
  if (column.values && (width != 0 || column.type == TypeId::Boolean)) {
    values = copy_bytes(column.values, width != 0 ? slots * width : (slots + 7) / 8);
    view.values = values.data();
  }
  Result<FactorizedColumn> f = factorize_array(view, dictionary_key, false);
  if (!f.ok()) return fail(f.error());
  return std::move(f.value().codes);
}

}  // namespace trakelo
