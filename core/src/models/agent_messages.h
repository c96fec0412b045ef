// Message table of the agent simulators (EPR, DITRAS, GeoSim, STS-EPR) and
// the social graphs. The location-length text lives in messages.h.
#pragma once

#include <cstdint>
#include <string>

#include "models/messages.h"

namespace trakelo::msg {

// ---- EPR and DITRAS ---------------------------------------------------------------

inline constexpr const char* kStartingLocsAtLeastAgents = "starting_locs length must be at least n_agents";
inline std::string diary_ranges_at_least(std::uint64_t n_agents) {
  return "diary_starts/diary_ends must have at least " + std::to_string(n_agents) + " entries";
}
inline std::string starting_locs_at_least(std::uint64_t n_agents) {
  return "starting_locs must have at least " + std::to_string(n_agents) + " entries";
}
inline constexpr const char* kDiaryRangesTimestamps = "diary ranges must be ordered and within diary_timestamps";
inline constexpr const char* kDiaryRangesAbsLocs = "diary ranges must be within diary_abs_locs";

// ---- GeoSim and STS-EPR -------------------------------------------------------------

inline constexpr const char* kAtLeastTwoLocations = "need at least 2 locations";
inline constexpr const char* kAtLeastThreeLocations = "need at least 3 locations";
inline std::string neighbor_starts_length(std::uint64_t expected, std::uint64_t got) {
  return "neighbor_starts must have length n_agents+1=" + std::to_string(expected) + ", got " + std::to_string(got);
}
inline std::string distances_length(std::uint64_t expected, std::uint64_t got) {
  return "distances must be empty or have length n_locations*n_locations=" + std::to_string(expected) + ", got " +
         std::to_string(got);
}
// Social graphs and diaries the simulators would otherwise read out of bounds.
inline constexpr const char* kNeighborStartsLayout =
    "neighbor_starts must be non-decreasing and within the length of neighbors";
inline constexpr const char* kNeighborsRange = "neighbors must hold agent indices below n_agents";

// ---- parameters that would never end a simulation -----------------------------------

inline constexpr const char* kXminBelowOneSecond =
    "xmin must be at least 1/3600 hour (one second): waiting times are whole seconds";
inline constexpr const char* kTauNotPositive = "tau must be positive and finite, and small enough that waiting times stay finite";
inline constexpr const char* kBetaNotFinite = "beta must be finite";
inline constexpr const char* kWindowNotPositive = "indipendency_window_s must be positive";
inline constexpr const char* kUpdateIntervalNotPositive = "dt_update_mob_sim_s must be positive";

}  // namespace trakelo::msg
