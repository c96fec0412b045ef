// Message table of the preprocessing bindings. The kernels' texts live in
// core/src/preprocessing/messages.h.
#pragma once

#include "preprocessing/messages.h"
#include "utils/py_messages.h"

namespace trakelo::msg {

// 5-minute expansion.
inline constexpr const char* kStartEndLengths = "start_timestamps_ms and end_timestamps_ms must have the same length";
inline constexpr const char* kLocationCodesLength = "location_codes must have the same length as start_timestamps_ms";

// Standardized k-means.
inline constexpr const char* kFirstSecondLength = "first and second must have the same length";

// Call-detail records.
inline constexpr const char* kVenueTimesLength = "venue_codes and timestamps_s must have the same length";
inline constexpr const char* kOdCoordinateLength = "origin and destination coordinate arrays must have the same length";
inline constexpr const char* kAvgSpeedPositive = "avg_speed_kmh must be a positive finite value";
inline constexpr const char* kCircuityNonNegative = "circuity must be a non-negative finite value";

}  // namespace trakelo::msg
