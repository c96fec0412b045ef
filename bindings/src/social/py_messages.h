// Message table of the co-presence network bindings. The kernels' texts live
// in core/src/social/messages.h.
#pragma once

#include <string>

#include "social/messages.h"
#include "utils/py_messages.h"

namespace trakelo::msg {

inline std::string replica_threads_failed(const char* what) {
  return std::string("could not start the null-model replica threads: ") + what;
}

}  // namespace trakelo::msg
