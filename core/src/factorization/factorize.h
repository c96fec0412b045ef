// Factorization of one Arrow column into dense 32-bit codes in order of first
// appearance (or ascending value order, the null code last), with the first
// row of every code. Every path gives the same result for the same column.
#pragma once

#include <cstdint>
#include <vector>

#include "utils/arrow_column.h"
#include "utils/result.h"

namespace trakelo {

struct FactorizedColumn {
  std::vector<std::uint32_t> codes;       // one per row
  std::vector<std::uint64_t> first_rows;  // one per code
};

enum class FactorizeSupport { Supported, UnsupportedType, UnsupportedKey };

// Whether `factorize_array` accepts a column; decided from its type alone.
// `dictionary_key` is the key type of a Dictionary column (ignored otherwise).
FactorizeSupport factorization_support(const ColumnView& column, TypeId dictionary_key);

// The factorization service, for a column `factorization_support` accepts
// (the caller refuses the others with the message naming their type; any
// other column is a broken invariant). A column needing more than
// 4294967295 codes stops the call with an InternalError.
Result<FactorizedColumn> factorize_array(const ColumnView& column, TypeId dictionary_key, bool sort);

}  // namespace trakelo
