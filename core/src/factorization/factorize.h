// Factorization of one Arrow column into dense 32-bit codes in order of first
// appearance (or ascending value order, the null code last), with the first
// row of every code. Every path gives the same result for the same column.
#pragma once

#include <cstdint>
#include <string>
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

// The factorization service. `type_display` and `key_display` are the
// column's type and (for dictionaries) key type as the Arrow library shows
// them, for the unsupported-type messages. A column needing more than
// 4294967295 codes stops the call with an InternalError.
Result<FactorizedColumn> factorize_array(const ColumnView& column, TypeId dictionary_key, bool sort,
                                         const std::string& type_display, const std::string& key_display);

}  // namespace trakelo
