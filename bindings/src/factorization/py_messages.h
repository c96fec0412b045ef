// Message table of the factorization bindings.
#pragma once

#include <string>
#include <string_view>

#include "factorization/messages.h"
#include "utils/py_messages.h"

namespace trakelo::msg {

// Text of the ValueError for a refused column type; the caller supplies the type's display string.
inline std::string unsupported_factorization_type(std::string_view type_display) {
  return "unsupported Arrow dtype for factorization: " + std::string(type_display);
}
// For a dictionary column, names the index type rather than the whole dictionary type.
inline std::string unsupported_factorization_key(std::string_view key_display) {
  return "unsupported dictionary key dtype for factorization: " + std::string(key_display);
}

}  // namespace trakelo::msg
