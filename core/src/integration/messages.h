// Message table of event matching.
#pragma once

#include "utils/messages.h"

namespace trakelo::msg {

inline constexpr const char* kEventQueryLength = "query_lat, query_lng and query_time_ms must have the same length";
inline constexpr const char* kEventReferenceLength =
    "ref_lat, ref_lng, ref_time_sorted_ms and ref_original_index must have the same length";

}  // namespace trakelo::msg
