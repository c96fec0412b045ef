// Message table of the road-network bindings.
#pragma once

#include <string>
#include <string_view>

#include "road/messages.h"
#include "utils/py_messages.h"

namespace trakelo::msg {

// Each text is the ValueError message given to validate_equal_lengths and names the columns whose
// lengths must agree.
inline constexpr const char* kEdgeFromToLength = "edge_from and edge_to must have the same length";
inline constexpr const char* kEdgeArraysLength = "edge arrays must have the same length";
inline constexpr const char* kNodeLatLngLength = "node_lat and node_lng must have the same length";
inline constexpr const char* kFromToNodesLength = "from_nodes and to_nodes must have the same length";
inline constexpr const char* kNodeFlowLength = "node and flow arrays must have the same length";
inline constexpr const char* kQueryCoordinatesLength = "query coordinates must have the same length";
inline constexpr const char* kReferenceCoordinatesLength = "reference coordinates must have the same length";
// Used by subsample_waypoints when the times column is not as long as the latitudes.
inline constexpr const char* kCoordinatesTimesLength = "coordinates and times must have the same length";
// "{column} must be non-negative".
inline std::string must_be_non_negative(std::string_view column) {
  // must_be_non_negative("edge_from") gives "edge_from must be non-negative". usize_values raises
  // this for the first negative id or weight it finds.
  return std::string(column) + " must be non-negative";
}

}  // namespace trakelo::msg
