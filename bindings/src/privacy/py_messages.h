// Message table of the privacy risk binding.
#pragma once

#include <string>

#include "privacy/messages.h"
#include "utils/py_messages.h"

namespace trakelo::msg {

inline constexpr const char* kForceWithLocationIds =
    "force_instances is not supported with externally assigned location_ids";
inline constexpr const char* kUnknownAttack = "unknown privacy attack kind";
// Puts the rejected value in the message; for example, 16 yields "h3_resolution must be between 0
// and 15, got 16".
inline std::string privacy_h3_resolution(unsigned resolution) {
  return "h3_resolution must be between 0 and 15, got " + std::to_string(resolution);
}

}  // namespace trakelo::msg
