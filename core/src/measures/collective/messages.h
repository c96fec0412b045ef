// Message table of the collective measures.
#pragma once

#include "utils/messages.h"

namespace trakelo::msg {

// Mean square displacement.
inline constexpr const char* kDisplacementSecondsLength = "timestamps_s must have the same length as latitudes and longitudes";

// Interest network.
inline constexpr const char* kInterestLengths = "user_codes and location_ranks must have the same length";

}  // namespace trakelo::msg
