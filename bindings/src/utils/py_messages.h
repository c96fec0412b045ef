// Message table of the binding services (argument binding and conversion,
// the Arrow and NumPy bridges, the result array, the module). Kernels'
// texts live in core's tables (utils/messages.h and each family's
// messages.h); a text the bindings of several families raise lives here.
#pragma once

#include <string>
#include <string_view>

#include "utils/messages.h"

namespace trakelo::msg {

}  // namespace trakelo::msg
