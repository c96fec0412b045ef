// Message table of trajectory geometry (distances, gap interpolation,
// positions at query times, smoothing, shape signatures and clustering).
#pragma once

#include "utils/messages.h"

namespace trakelo::msg {

// Distances between two trajectories.
inline constexpr const char* kSequenceALength = "latitudes_a and longitudes_a must have the same length";
inline constexpr const char* kSequenceBLength = "latitudes_b and longitudes_b must have the same length";
inline constexpr const char* kEmptySequence = "both sequences must contain at least one point";
inline constexpr const char* kEpsilonKmNegative = "epsilon_km must be non-negative";

// Interpolation, positions at query times and smoothing (kernels called
// without a binding).
inline constexpr const char* kSecondsLength = "latitudes, longitudes, and timestamps_s must have the same length";

// Shape signatures.
inline constexpr const char* kSignatureTooShort = "a trajectory needs at least 2 points to compute a shape signature";
inline constexpr const char* kDepthTooSmall = "depth must be >= 1";

// Shape clustering.
inline constexpr const char* kMinClusterSize = "min_cluster_size must be >= 2";
inline constexpr const char* kEpsilonNotPositive = "epsilon must be > 0";
inline constexpr const char* kEpsilonNaN = "epsilon must not be NaN";
inline constexpr const char* kToleranceZero = "tolerance must be greater than 0";
inline constexpr const char* kSignatureNotFinite = "signature values must be finite in single precision";

}  // namespace trakelo::msg
