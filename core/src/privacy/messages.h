// Message table of the privacy risk kernel.
#pragma once

#include "utils/messages.h"

namespace trakelo::msg {

// Texts returned by check_inputs through fail(); the checks run in a fixed order, so the first
// failing one decides which text the caller sees.
inline constexpr const char* kKnowledgeLengthZero = "knowledge_length must be greater than zero";
inline constexpr const char* kTimeKeysLength = "time_keys and coordinates must have the same length";
inline constexpr const char* kValidRowsLength = "valid_rows and coordinates must have the same length";
inline constexpr const char* kLocationIdsLength = "location_ids and coordinates must have the same length";
inline constexpr const char* kPrivacyEndOutsideInput = "range end must be within input bounds";
// Returned only under the location-value attacks; with force_instances alone, an id that is not a
// cell just gets NaN coordinates.
inline constexpr const char* kPrivacyInvalidCell = "privacy location ID must be a valid H3 cell";

// Text of std::length_error, raised as MemoryError.
inline constexpr const char* kTooManyPrivacyKeys = "too many distinct locations for the privacy risk";

}  // namespace trakelo::msg
