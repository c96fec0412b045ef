// Message table of the road network.
#pragma once

#include "utils/messages.h"

namespace trakelo::msg {

inline constexpr const char* kRouteWeightsOverflow =
    "edge_weight_ds values are too large: the kept edge weights must sum to less than 2^63";

}  // namespace trakelo::msg
