// Message table of the trajectory geometry bindings. The kernels' texts live
// in core/src/trajectory/messages.h.
#pragma once

#include "trajectory/messages.h"
#include "utils/py_messages.h"

namespace trakelo::msg {

inline constexpr const char* kSamplingRateNotPositive = "sampling_rate_s must be greater than 0";
inline constexpr const char* kFlatSignaturesLength = "flat_signatures length must be a multiple of signature_len";

}  // namespace trakelo::msg
