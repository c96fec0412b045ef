// Message table of the road network.
#pragma once

#include "utils/messages.h"

namespace trakelo::msg {

inline constexpr const char* kRouteWeightsOverflow =
    "edge_weight_ds values are too large: the kept edge weights must sum to less than 2^63";

// Texts of std::length_error, raised as MemoryError.
inline constexpr const char* kHierarchyTooLarge = "contraction hierarchy too large";
inline constexpr const char* kTooManyRoadEdges = "too many road edges";

}  // namespace trakelo::msg
