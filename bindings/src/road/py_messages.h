// Message table of the road-network bindings.
#pragma once

#include <string>
#include <string_view>

#include "road/messages.h"
#include "utils/py_messages.h"

namespace trakelo::msg {

// "{what} must have the same length".
inline std::string same_length(std::string_view what) { return std::string(what) + " must have the same length"; }
// "{column} must be non-negative".
inline std::string must_be_non_negative(std::string_view column) {
  return std::string(column) + " must be non-negative";
}

}  // namespace trakelo::msg
