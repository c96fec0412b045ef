// Message table of preprocessing (filtering, outliers, simplification,
// segmentation, stays, compression, 5-minute expansion). Most of its checks
// are the shared layout validators, whose texts live in utils/messages.h.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>

#include "utils/messages.h"

namespace trakelo::msg {

inline constexpr const char* kBucketsTooShort = "bucket_ids must hold a value for every row the groups use";

// H3 polygon coverage.
inline constexpr const char* kPolygonNoExterior = "polygon must have an exterior ring";
inline constexpr const char* kPolygonExteriorShort = "polygon exterior ring must have at least four coordinates";
inline constexpr const char* kPolygonInteriorShort = "polygon interior ring must have at least four coordinates";
inline constexpr const char* kPolygonInvalidCoordinate = "every coordinate of the exterior must be valid";

// H3 connected-component clustering.
inline constexpr const char* kH3ResolutionRange = "H3 resolution must be between 0 and 15";
inline constexpr const char* kH3ClusterLatLngLength = "latitude and longitude arrays must have the same length";
inline constexpr const char* kMinSamplesZero = "min_samples must be at least 1";
inline constexpr const char* kGroupEndsSortedToLength = "group_ends must be sorted and end at the coordinate length";
inline constexpr const char* kInvalidGeneratedCell = "internal error: generated an invalid H3 cell";
// Coordinates in plain decimal with the fewest digits that read back exactly.
inline std::string plain_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}
inline std::string invalid_lat_lng_row(std::size_t row, double lat, double lng) {
  return "invalid latitude/longitude at row " + std::to_string(row) + ": (" + plain_decimal(lat) + ", " +
         plain_decimal(lng) + ")";
}

}  // namespace trakelo::msg
