// Message table of the activity hierarchy (trips, tours, tripleg lengths).
#pragma once

#include "utils/messages.h"

namespace trakelo::msg {

inline constexpr const char* kTripTimelineLength = "trip timeline input arrays must have the same length";
inline constexpr const char* kTourInputLength = "tour input arrays must have the same length";
inline constexpr const char* kTriplegLengthInputLength = "tripleg length input arrays must have the same length";

}  // namespace trakelo::msg
