#include "factorization/grouping_codes.h"

#include <cstring>

#include "factorization/factorize.h"

namespace trakelo {

namespace {

// Bytes per value of a fixed-width layout; 0 for bit-packed or
// variable-width layouts.
std::size_t fixed_width(TypeId t) {
  switch (t) {
    case TypeId::Int8: case TypeId::UInt8: return 1;
    case TypeId::Int16: case TypeId::UInt16: case TypeId::Float16: return 2;
    case TypeId::Int32: case TypeId::UInt32: case TypeId::Float32: case TypeId::Date32: return 4;
    case TypeId::Int64: case TypeId::UInt64: case TypeId::Float64: case TypeId::Date64: case TypeId::Timestamp:
      return 8;
    default:
      return 0;
  }
}

std::vector<std::uint8_t> copy_bytes(const void* p, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (n != 0) std::memcpy(out.data(), p, n);
  return out;
}

}  // namespace

Result<std::vector<std::uint32_t>> codes_for_grouping(const ColumnView& column, TypeId dictionary_key) {
  ColumnView view = column;
  const std::size_t slots = static_cast<std::size_t>(column.offset) + column.size();
  std::vector<std::uint8_t> values, validity;
  if (column.validity) {
    validity = copy_bytes(column.validity, (slots + 7) / 8);
    view.validity = validity.data();
  }
  const std::size_t width = fixed_width(column.type == TypeId::Dictionary ? dictionary_key : column.type);
  if (column.values && (width != 0 || column.type == TypeId::Boolean)) {
    values = copy_bytes(column.values, width != 0 ? slots * width : (slots + 7) / 8);
    view.values = values.data();
  }
  Result<FactorizedColumn> f = factorize_array(view, dictionary_key, false);
  if (!f.ok()) return fail(f.error());
  return std::move(f.value().codes);
}

}  // namespace trakelo
