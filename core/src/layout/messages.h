// Message table of the per-user layouts (time ordering, index builders).
#pragma once

#include <cstddef>
#include <string>

#include "utils/messages.h"

namespace trakelo::msg {

inline constexpr const char* kUidCodeAboveGroups = "uid code must be less than num_groups";
inline constexpr const char* kZeroGroups = "num_groups must be greater than zero when uid codes are not empty";
inline std::string uid_timestamp_lengths(std::size_t n_codes, std::size_t n_timestamps) {
  return "uid codes and timestamps must have the same length (got " + std::to_string(n_codes) + " and " +
         std::to_string(n_timestamps) + ")";
}

}  // namespace trakelo::msg
