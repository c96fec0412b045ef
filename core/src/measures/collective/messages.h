// Message table of the collective measures.
#pragma once

#include "utils/messages.h"

namespace trakelo::msg {

// Mean square displacement.
inline constexpr const char* kDisplacementSecondsLength = "timestamps_s must have the same length as latitudes and longitudes";

// Interest network.
inline constexpr const char* kInterestLengths = "user_codes and location_ranks must have the same length";

// Visitation distances, law and cells.
inline constexpr const char* kHomeLengths = "home_latitudes and home_longitudes must have the same length";
// Like every entry here, an inline constexpr pointer to a string literal, so every translation
// unit that includes this header shares one definition whose text lasts for the whole program.
inline constexpr const char* kLocationLengths = "location_latitudes and location_longitudes must have the same length";
inline constexpr const char* kHomeLocationLengths = "home and location coordinate arrays must have the same length";
inline constexpr const char* kBinWidthPositive = "distance_bin_width_km must be positive";
inline constexpr const char* kNBinsPositive = "n_bins must be positive";
inline constexpr const char* kVisitationLawLengths = "all visitation-law columns must have the same length";
inline constexpr const char* kVisitationCellLengths = "all visitation-cell columns must have the same length";

// Mean area volume.
inline constexpr const char* kAreaVolumeLengths = "area, user, start, and end arrays must have the same length";
// Returned by mean_area_volume_impl when a valid stay's first or last slot falls on a day outside
// the years -262143 to 262142; the check runs before any record is expanded.
inline constexpr const char* kDateRange = "timestamp is outside the supported date range";

// Daily unique-location histogram.
inline constexpr const char* kDailyLocationLengths = "all daily-location columns must have the same length";

}  // namespace trakelo::msg
