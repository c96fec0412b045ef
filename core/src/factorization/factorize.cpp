/*
 * Turns one column into per-row 32-bit codes plus the first row of each code, choosing a routine
 * by the column's type. Booleans take a three-category scan; integers try the dense routine and
 * fall back to the hashed one; floats and byte strings go straight to the hashed one with an
 * accessor whose null handling matches the column. Dictionary strings factorize their dictionary
 * values once and map each row's key through a table. factorization_support and factorize_array
 * must accept the same types, since factorize_array treats any gap as a broken invariant.
 */
#include "factorization/factorize.h"

#include <array>
#include <atomic>
#include <limits>

#include "factorization/detail/dense.h"
#include "factorization/detail/hashed.h"
#include "factorization/detail/keys.h"

namespace trakelo {

using factorization::ByteKeys;
using factorization::ByteLayout;
using factorization::FixedKeys;
using factorization::FloatKeys;
using factorization::bit_at;
using factorization::factorize_hashed;
using factorization::kNoCode;

namespace {

// The fixed-width null mode: a bitmap that marks at least one row.
bool has_nulls(const ColumnView& c) { return c.validity != nullptr && c.null_count > 0; }

// Three categories (false, true, null), each numbered at its first row, or in
// the fixed order false, true, null when sorting.
FactorizedColumn factorize_boolean(const ColumnView& col, bool sort) {
  const std::size_t n = col.size();
  // A bitmap whose null_count is 0 is never read here, so such a column yields only the false and
  // true categories.
  const bool nulls = has_nulls(col);
  auto category = [&](std::size_t i) -> int {
    if (nulls && !col.is_valid(i)) return 2;
    return col.bool_value(i) ? 1 : 0;
  };
  // The scan stops once every possible category has been seen: with no nulls, a column starting
  // [false, true, ...] is read for two rows only.
  const int possible = nulls ? 3 : 2;
  FactorizedColumn out;
  // ~0 marks a category not yet seen.
  std::array<std::uint64_t, 3> first{~0ULL, ~0ULL, ~0ULL};
  int seen = 0;
  std::array<std::uint32_t, 3> code{kNoCode, kNoCode, kNoCode};
  for (std::size_t i = 0; i < n && seen < possible; ++i) {
    const int c = category(i);
    if (first[c] != ~0ULL) continue;
    first[c] = i;
    // Unsorted, codes follow first appearance: rows [true, null, false] give true 0, null 1, false
    // 2.
    if (!sort) {
      code[c] = static_cast<std::uint32_t>(seen);
      out.first_rows.push_back(i);
    }
    ++seen;
  }
  // Sorted, the seen categories are numbered false, true, null, skipping absent ones: the same
  // rows give false 0, true 1, null 2, with first rows [2, 0, 1].
  if (sort) {
    std::uint32_t next = 0;
    for (int c = 0; c < 3; ++c) {
      if (first[c] == ~0ULL) continue;
      code[c] = next++;
      out.first_rows.push_back(first[c]);
    }
  }
  out.codes.resize(n);
  // A second read of each row's category picks its code; code holds a real code for every category
  // that occurred in the scan.
  for (std::size_t i = 0; i < n; ++i) out.codes[i] = code[category(i)];
  return out;
}

template <class T>
FactorizedColumn factorize_integers(const ColumnView& col, bool sort) {
  const std::size_t n = col.size();
  const bool nulls = has_nulls(col);
  // An empty column returns no codes and no first rows before any routine is tried.
  if (n == 0) return {};
  // The dense routine is tried only when the row count fits in a code; when it gives no result,
  // the hashed routine takes over, checking nulls only if the bitmap marks at least one.
  if (n <= factorization::kMaxCode) {
    if (auto dense = factorization::factorize_dense_integers<T>(col, nulls, sort)) return std::move(*dense);
  }
  if (nulls) return factorize_hashed(n, FixedKeys<T, true>(col), sort);
  return factorize_hashed(n, FixedKeys<T, false>(col), sort);
}

template <class F>
FactorizedColumn factorize_floats(const ColumnView& col, bool sort) {
  // Floats are keyed by their total-order key, so +0 and -0 share a code, and so do all NaNs.
  if (has_nulls(col)) return factorize_hashed(col.size(), FloatKeys<F, true>(col), sort);
  return factorize_hashed(col.size(), FloatKeys<F, false>(col), sort);
}

// Byte strings test the bitmap whenever there is one: rows it marks null were
// never validated at import.
template <ByteLayout L>
FactorizedColumn factorize_bytes(const ColumnView& col, bool sort) {
  if (col.validity) return factorize_hashed(col.size(), ByteKeys<L, true>(col), sort);
  return factorize_hashed(col.size(), ByteKeys<L, false>(col), sort);
}

// The error for a row whose dictionary key points past the last dictionary entry, naming that row.
Error key_outside(std::size_t row) {
  return fail(msg::malformed_arrow_array(msg::dictionary_key_outside(row)));
}

// Dictionary-encoded strings: the values are factorized once (sorted when
// asked), equal values and null entries share slots, the slots that rows use
// are numbered, and each row's code is a table lookup on its key.
template <class K, ByteLayout L>
Result<FactorizedColumn> factorize_string_dictionary(const ColumnView& col, bool sort) {
  const std::size_t n = col.size();
  if (n == 0) return FactorizedColumn{};
  if (!col.dictionary) internal_failure("dictionary dispatch and values must agree");
  const ColumnView& values = *col.dictionary;
  const std::size_t V = values.size();
  // The dictionary values are factorized with the same sort flag, so in sorted mode value-code
  // order is value order and the slot numbering below inherits it.
  const FactorizedColumn value_codes = factorize_bytes<L>(values, sort);
  const std::size_t D = value_codes.first_rows.size();

  // The null slot: the value code of the first null entry, else a slot of its own.
  std::size_t Y = D, S = D + 1;
  // Example: sorted values ["b", null, "a"] get codes a 0, b 1, null 2, so D is 3, Y is 2 and S
  // stays 3; with no null entry, Y is D and S is D + 1.
  if (values.validity) {
    for (std::size_t i = 0; i < V; ++i) {
      if (!values.is_valid(i)) {
        Y = value_codes.codes[i];
        S = D;
        break;
      }
    }
  }
  const K* keys = col.typed<K>();
  const std::uint8_t* key_validity = col.validity;
  const std::uint64_t bit_offset = static_cast<std::uint64_t>(col.offset);
  auto key_of = [&](std::size_t r) { return factorization::widen(keys[r]); };
  // A row's slot: its value's code, Y for a null key, kOutside for a key past
  // the dictionary.
  constexpr std::size_t kOutside = ~std::size_t{0};
  auto slot_of = [&](std::size_t r) -> std::size_t {
    if (key_validity && !bit_at(key_validity, bit_offset + r)) return Y;
    const std::uint64_t k = key_of(r);
    return k >= V ? kOutside : static_cast<std::size_t>(value_codes.codes[k]);
  };

  // slot_code holds each slot's final code, kNoCode while no row has used the slot.
  std::vector<std::uint32_t> slot_code(S, kNoCode);
  FactorizedColumn out;
  std::uint64_t next = 0;
  // Unsorted: slots are numbered in the order rows first reach them, and the first key past the
  // dictionary stops the call with that row.
  if (!sort) {
    for (std::size_t r = 0; r < n; ++r) {
      const std::size_t s = slot_of(r);
      if (s == kOutside) return key_outside(r);
      if (slot_code[s] == kNoCode) {
        slot_code[s] = factorization::as_code(next++);
        out.first_rows.push_back(r);
      }
    }
  } else {
    // Sorted: one pass records each slot's first row, then the used slots are numbered in slot
    // order, with the null slot last. Continuing the example, keys [0, 1, 0] give slots [1, 2, 1],
    // so b gets 0 and null gets 1, with first rows [0, 1]; a valid key that points at a null entry
    // shares the null code with null keys.
    std::vector<std::uint64_t> first(S, ~0ULL);
    for (std::size_t r = 0; r < n; ++r) {
      const std::size_t s = slot_of(r);
      if (s == kOutside) return key_outside(r);
      if (first[s] == ~0ULL) first[s] = r;
    }
    for (std::size_t s = 0; s < D; ++s) {
      // When Y is a real value code it is skipped here, so it is numbered once, after every value.
      if (s == Y || first[s] == ~0ULL) continue;
      slot_code[s] = factorization::as_code(next++);
      out.first_rows.push_back(first[s]);
    }
    if (first[Y] != ~0ULL) {
      slot_code[Y] = factorization::as_code(next++);
      out.first_rows.push_back(first[Y]);
    }
  }

  // key_table maps each dictionary entry straight to its row code, so the pass below does one
  // lookup per row; entries whose slot no row used hold kNoCode, as does null_code when no row is
  // null.
  std::vector<std::uint32_t> key_table(V);
  for (std::size_t i = 0; i < V; ++i) key_table[i] = slot_code[value_codes.codes[i]];
  const std::uint32_t null_code = slot_code[Y];
  // bad_row keeps the smallest row whose key lies past the dictionary, and ~0 while there is none.
  std::atomic<std::uint64_t> bad_row{~0ULL};
  out.codes = factorization::build_row_codes(n, factorization::use_pool(n), [&](std::size_t b, std::span<std::uint32_t> dst) {
    for (std::size_t i = 0; i < dst.size(); ++i) {
      const std::size_t r = b + i;
      if (key_validity && !bit_at(key_validity, bit_offset + r)) {
        dst[i] = null_code;
        continue;
      }
      const std::uint64_t k = key_of(r);
      if (k >= V) [[unlikely]] {
        // The compare-exchange loop only ever lowers bad_row, so chunks that finish in any order
        // still report the smallest bad row.
        std::uint64_t cur = bad_row.load(std::memory_order_relaxed);
        while (r < cur && !bad_row.compare_exchange_weak(cur, r, std::memory_order_relaxed)) {
        }
        // 0 is a placeholder; when any row is bad, the call returns the error instead of these
        // codes.
        dst[i] = 0;
        continue;
      }
      dst[i] = key_table[k];
    }
  });
  if (bad_row.load() != ~0ULL) return key_outside(static_cast<std::size_t>(bad_row.load()));
  return out;
}

template <ByteLayout L>
Result<FactorizedColumn> dictionary_by_key(const ColumnView& col, TypeId key, bool sort) {
  // Each integer key type gets its own instantiation; any other key type is a broken invariant,
  // because factorization_support has already refused it.
  switch (key) {
    case TypeId::Int8: return factorize_string_dictionary<std::int8_t, L>(col, sort);
    case TypeId::Int16: return factorize_string_dictionary<std::int16_t, L>(col, sort);
    case TypeId::Int32: return factorize_string_dictionary<std::int32_t, L>(col, sort);
    case TypeId::Int64: return factorize_string_dictionary<std::int64_t, L>(col, sort);
    case TypeId::UInt8: return factorize_string_dictionary<std::uint8_t, L>(col, sort);
    case TypeId::UInt16: return factorize_string_dictionary<std::uint16_t, L>(col, sort);
    case TypeId::UInt32: return factorize_string_dictionary<std::uint32_t, L>(col, sort);
    case TypeId::UInt64: return factorize_string_dictionary<std::uint64_t, L>(col, sort);
    default: internal_failure("Arrow data type and dictionary array must agree");
  }
}

}  // namespace

FactorizeSupport factorization_support(const ColumnView& column, TypeId dictionary_key) {
  switch (column.type) {
    case TypeId::Boolean:
    case TypeId::Int8: case TypeId::Int16: case TypeId::Int32: case TypeId::Int64:
    case TypeId::UInt8: case TypeId::UInt16: case TypeId::UInt32: case TypeId::UInt64:
    case TypeId::Date32: case TypeId::Date64: case TypeId::Timestamp:
    case TypeId::Float32: case TypeId::Float64:
    case TypeId::Utf8: case TypeId::LargeUtf8: case TypeId::Utf8View:
    case TypeId::Binary: case TypeId::LargeBinary: case TypeId::BinaryView:
      return FactorizeSupport::Supported;
    case TypeId::Dictionary: {
      // The value type is examined before the key type.
      if (!column.dictionary) return FactorizeSupport::UnsupportedType;
      const TypeId v = column.dictionary->type;
      // Only Utf8 and LargeUtf8 values qualify, so dictionaries of views or of binary values are
      // refused here whatever their key type.
      if (v != TypeId::Utf8 && v != TypeId::LargeUtf8) return FactorizeSupport::UnsupportedType;
      return is_integer_type(dictionary_key) ? FactorizeSupport::Supported : FactorizeSupport::UnsupportedKey;
    }
    default:
      return FactorizeSupport::UnsupportedType;
  }
}

Result<FactorizedColumn> factorize_array(const ColumnView& column, TypeId dictionary_key, bool sort) {
  if (factorization_support(column, dictionary_key) != FactorizeSupport::Supported)
    internal_failure("factorize_array needs a column factorization_support accepts");
  // Date and timestamp columns share the integer routine of their storage width, and string and
  // binary columns with the same layout share one byte-string routine.
  switch (column.type) {
    case TypeId::Boolean: return factorize_boolean(column, sort);
    case TypeId::Int8: return factorize_integers<std::int8_t>(column, sort);
    case TypeId::Int16: return factorize_integers<std::int16_t>(column, sort);
    case TypeId::Int32: case TypeId::Date32: return factorize_integers<std::int32_t>(column, sort);
    case TypeId::Int64: case TypeId::Date64: case TypeId::Timestamp:
      return factorize_integers<std::int64_t>(column, sort);
    case TypeId::UInt8: return factorize_integers<std::uint8_t>(column, sort);
    case TypeId::UInt16: return factorize_integers<std::uint16_t>(column, sort);
    case TypeId::UInt32: return factorize_integers<std::uint32_t>(column, sort);
    case TypeId::UInt64: return factorize_integers<std::uint64_t>(column, sort);
    case TypeId::Float32: return factorize_floats<float>(column, sort);
    case TypeId::Float64: return factorize_floats<double>(column, sort);
    case TypeId::Utf8: case TypeId::Binary: return factorize_bytes<ByteLayout::Offsets32>(column, sort);
    case TypeId::LargeUtf8: case TypeId::LargeBinary: return factorize_bytes<ByteLayout::Offsets64>(column, sort);
    case TypeId::Utf8View: case TypeId::BinaryView: return factorize_bytes<ByteLayout::Views>(column, sort);
    case TypeId::Dictionary:
      // Support has already limited the dictionary values to Utf8 and LargeUtf8, so any other
      // value type reaching here is LargeUtf8, with 64-bit offsets.
      if (column.dictionary->type == TypeId::Utf8) return dictionary_by_key<ByteLayout::Offsets32>(column, dictionary_key, sort);
      return dictionary_by_key<ByteLayout::Offsets64>(column, dictionary_key, sort);
    default:
      internal_failure("factorization_support and the type dispatch must agree");
  }
}

}  // namespace trakelo
