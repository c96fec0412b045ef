// Per-row grouping codes of an identifier column, for kernels that use the
// codes only for equality (first appearance order, all nulls one code).
#pragma once

#include <cstdint>
#include <vector>

#include "utils/arrow_column.h"
#include "utils/result.h"

namespace trakelo {

// Factorizes a private copy of the column's fixed-width buffers (values,
// dictionary keys, validity): the factorization reads its column more than
// once, and a caller's buffer may change while the lock is released.
// Variable-width buffers come only from Arrow producers, which do not hand
// out writable views of them, and are read in place. The column must be one
// `factorization_support` accepts; a malformed one gives its error text.
Result<std::vector<std::uint32_t>> codes_for_grouping(const ColumnView& column, TypeId dictionary_key);

}  // namespace trakelo
