// Message table of the collective-measure bindings. The kernels' texts live
// in core/src/measures/collective/messages.h.
#pragma once

#include "measures/collective/messages.h"
#include "utils/py_messages.h"

namespace trakelo::msg {

// Interest network.
inline constexpr const char* kInterestNulls = "user_codes and location_ranks must not contain nulls";

}  // namespace trakelo::msg
