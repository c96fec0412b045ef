// Message table of the factorization service.
#pragma once

#include "utils/messages.h"

namespace trakelo::msg {

// Raised as InternalError (a column this large is beyond what the codes
// can number), not as ValueError.
inline constexpr const char* kCodeLimit =
    "factorization codes must fit in u32 (column cardinality exceeded u32::MAX - 1)";

// A column read in place was changed by another thread during the call.
inline constexpr const char* kColumnChanged = "the column changed during the call";

}  // namespace trakelo::msg
