// Message table of the distribution fits.
#pragma once

#include "utils/messages.h"

namespace trakelo::msg {

// Truncated power-law fit.
inline constexpr const char* kFitTwoValues = "at least two positive finite values are required";
inline constexpr const char* kFitZeroRange = "positive values must span a non-zero range";
inline constexpr const char* kFitTwoBins = "not enough occupied histogram bins to fit";

}  // namespace trakelo::msg
