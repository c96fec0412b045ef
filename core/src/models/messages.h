// Message table of the mobility models (samplers, gravity, radiation,
// distance matrices).
#pragma once

#include <string>
#include <string_view>

#include "utils/messages.h"

namespace trakelo::msg {

// A location column whose length differs from `longitudes`.
inline std::string same_length_as_coordinates(std::string_view name) {
  return std::string(name) + " must have the same length as the coordinate arrays";
}
inline constexpr const char* kOriginOutsideCoords = "origin must be within coordinate bounds";
inline constexpr const char* kInvalidWeight = "A weight is invalid in distribution";

// Parameters under which the truncated power-law draw could never accept a
// sample or would return values that are not numbers.
inline constexpr const char* kXminNotPositive = "xmin must be positive and finite";
inline constexpr const char* kAlphaNotFinite = "alpha must be finite";
inline constexpr const char* kLambdaNotPositive = "lambda_ must be positive and finite, and not so small that 1 / lambda_ overflows";

// Sampled radiation flows: an outflow that would ask for an unbounded number of trips.
inline constexpr const char* kOutflowNotFinite = "tot_outflows must be finite and below 2**64 to sample trips";
// Radiation results index locations with 32 bits.
inline constexpr const char* kTooManyRadiationLocations =
    "radiation results index at most 4294967296 locations";

// Option texts the gravity functions recognise (compared exactly).
inline constexpr const char* kGloballyConstrained = "globally constrained";

}  // namespace trakelo::msg
