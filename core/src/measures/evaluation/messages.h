// Message table of the evaluation measures (divergences, common part of
// links and commuters).
#pragma once

#include <cstddef>
#include <string>

#include "utils/messages.h"

namespace trakelo::msg {

// Divergences.
inline constexpr const char* kSamplesEmpty = "samples must be non-empty";
inline std::string true_pred_lengths(std::size_t a, std::size_t b) {
  return "true and pred must have the same length, got " + std::to_string(a) + " and " + std::to_string(b);
}
inline std::string distribution_shapes(std::size_t a, std::size_t b) {
  return "distribution shapes must match, got " + std::to_string(a) + " and " + std::to_string(b);
}

// Common part of links and commuters.
inline constexpr const char* kFlowWeights = "flow weights must be finite and non-negative";
// `side` is 'a' or 'b'.
inline std::string flow_lengths(char side) {
  const std::string s(1, side);
  return "origin_" + s + ", destination_" + s + ", and weight_" + s + " must have equal lengths";
}

}  // namespace trakelo::msg
