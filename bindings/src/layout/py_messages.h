// Message table of the layout bindings (time ordering, user indices). The
// kernels' texts live in core/src/layout/messages.h.
#pragma once

#include "layout/messages.h"
#include "utils/py_messages.h"

namespace trakelo::msg {

inline constexpr const char* kGroupsRequired = "num_groups is required when uids are provided";

}  // namespace trakelo::msg
