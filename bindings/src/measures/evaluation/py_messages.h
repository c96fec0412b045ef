// Message table of the evaluation bindings. The kernels' texts live in
// core/src/measures/evaluation/messages.h.
#pragma once

#include <string>
#include <string_view>

#include "measures/evaluation/messages.h"
#include "utils/py_messages.h"

namespace trakelo::msg {

// Common part of links and commuters.
inline std::string weight_not_float64(std::string_view name) {
  return std::string(name) + " must be an Arrow float64 array";
}
inline constexpr const char* kValuesANotFloat64 = "values_a must be float64";
inline constexpr const char* kValuesBNotFloat64 = "values_b must be float64";

}  // namespace trakelo::msg
