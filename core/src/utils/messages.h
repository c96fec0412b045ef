// Message table of the shared services: the exact texts the layout
// validators and other helpers every family uses return (ValueError in
// Python). A text more than one family returns lives here, once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace trakelo::msg {

// Group layouts (utils/helpers.h, layout/).
inline constexpr const char* kEndsNotMonotonic = "range ends must be monotonically non-decreasing";
inline constexpr const char* kEndOutsideIndex = "range end must be within index array bounds";
inline constexpr const char* kIndexOutsideCoords = "index must be within coordinate array bounds";
inline constexpr const char* kEndOutsideArray = "range end must be within array bounds";
inline constexpr const char* kLatLonLength = "latitudes and longitudes must have the same length";
inline constexpr const char* kStartAfterEnd = "range start must be less than or equal to range end";
inline constexpr const char* kEndOutsideCoords = "range end must be within coordinate array bounds";
inline constexpr const char* kGroupEndsStrict = "group ends must be monotonic and within input bounds";
inline constexpr const char* kFinalGroupEnd = "final group end must equal input length";
inline constexpr const char* kGroupCoordCount = "group coordinate arrays must match the number of groups";
inline constexpr const char* kTimeLength = "latitudes, longitudes, and time values must have the same length";
inline constexpr const char* kRangesOverlap = "ranges must not overlap";

// Malformed Arrow data, found at import or by a kernel reading the rows.
inline std::string malformed_arrow_array(std::string_view what) {
  return "malformed Arrow array: " + std::string(what);
}
inline std::string dictionary_key_outside(std::size_t row) {
  return "dictionary key outside the dictionary at row " + std::to_string(row);
}

// H3 cells (utils/h3/): the first validity rule a value breaks.
inline constexpr const char* kCellTaintedBits = "tainted reserved bits";
inline constexpr const char* kCellIndexMode = "invalid index mode";
inline constexpr const char* kCellBaseCell = "invalid base cell";
inline constexpr const char* kCellUnusedPattern = "invalid unused direction pattern";
inline constexpr const char* kCellUnexpectedUnused = "unexpected unused direction";
inline constexpr const char* kCellDeletedSubsequence = "pentagonal cell index with a deleted subsequence";
inline std::string invalid_cell(std::uint64_t cell, std::string_view reason) {
  return "invalid cell index (got " + std::to_string(cell) + "): " + std::string(reason);
}
inline std::string h3_resolution(unsigned resolution) {
  return "H3 resolution must be between 0 and 15, got " + std::to_string(resolution);
}
inline std::string h3_library_failure(std::string_view what) {
  return "H3 polygon coverage failed: " + std::string(what);
}

// Point columns named lats and lngs (trajectory signatures, road snapping).
inline constexpr const char* kLatsLngsLength = "lats and lngs must have the same length";

}  // namespace trakelo::msg
