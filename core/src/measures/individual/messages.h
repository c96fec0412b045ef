// Message table of the individual measures.
#pragma once

#include "utils/messages.h"

namespace trakelo::msg {

// Returned when a non-empty valid_rows differs in length from the coordinates; check_indexed,
// check_presorted and check_mask use it.
inline constexpr const char* kCoordMaskLength = "valid_rows and coordinates must have the same length";
inline constexpr const char* kTimeMaskLength = "valid_rows and timestamps must have the same length";
inline constexpr const char* kMaskMissingRow = "valid_rows must have an entry for every row listed in indices";
inline constexpr const char* kTimesCoordsLength = "timestamps, latitudes, and longitudes must have the same length";
inline constexpr const char* kHoursLength = "hours, latitudes, and longitudes must have the same length";
inline constexpr const char* kCoordsCountsLength = "coords and visit_counts must have the same length";
inline constexpr const char* kHomeRangesLength = "home coordinates and ranges must have the same length";
inline constexpr const char* kHomeLatLonLength = "home_lats and home_lngs must have the same length";

// Activities.
inline constexpr const char* kActivityCodeOutOfRange = "activity code is out of range";
// The text says the activity result size must fit in memory.
inline constexpr const char* kActivitySizeOverflow = "activity result size does not fit in memory";
inline constexpr const char* kActivityLengths = "activity, time, and validity arrays must have equal length";
// A day has 1440 minutes, so a positive divisor of 1440 makes whole bins tile each day exactly.
inline constexpr const char* kBinSize = "bin_size_minutes must be a positive divisor of 1440";

// Daily motifs.
inline constexpr const char* kMotifColumnLengths = "All input column vectors must have the same length";
// The text asks that a range end lie within the input array's bounds.
inline constexpr const char* kEndOutsideInput = "range end must be within input array bounds";

}  // namespace trakelo::msg
