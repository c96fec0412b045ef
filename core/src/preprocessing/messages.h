// Message table of preprocessing (filtering, outliers, simplification,
// segmentation, stays, compression, 5-minute expansion). Most of its checks
// are the shared layout validators, whose texts live in utils/messages.h.
#pragma once

#include "utils/messages.h"

namespace trakelo::msg {

inline constexpr const char* kBucketsTooShort = "bucket_ids must hold a value for every row the groups use";

}  // namespace trakelo::msg
