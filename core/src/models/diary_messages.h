// Message table of the activity diaries (fitting and generation) and the
// next-location models. The shared layout texts live in utils/messages.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/messages.h"

namespace trakelo::msg {

// ---- diaries ------------------------------------------------------------------

inline constexpr const char* kSlotsPerDayRange = "slots_per_day must be between 1 and 86400";
// Both counts go into the text, e.g. counts_length(24, 23) gives "counts must have length 24 but
// got 23".
inline std::string counts_length(std::size_t expected, std::size_t got) {
  return "counts must have length " + std::to_string(expected) + " but got " + std::to_string(got);
}
// This reports a lower bound, not an exact length, so longer matrices pass without this message.
inline std::string cdf_matrix_too_short(std::size_t expected, std::size_t got) {
  return "cdf_matrix must have at least " + std::to_string(expected) + " values but got " + std::to_string(got);
}
// The fit columns are parallel arrays, so a length mismatch is reported before any codes are read.
inline constexpr const char* kFitColumnLengths = "uids, timestamps_ns, and loc_codes must have the same length";
inline constexpr const char* kNegativeUids = "uids must contain non-negative factorized codes";
inline constexpr const char* kNegativeLocCodes = "loc_codes must contain non-negative factorized codes";

// ---- next-location models -------------------------------------------------------

inline constexpr const char* kIndexOutsideLocationCodes = "index must be within location_codes bounds";
// The limit is a parameter, so the text follows whatever bound the caller enforces; only the u16
// wording is fixed here.
inline std::string too_many_distinct_locations(std::uint64_t limit) {
  return "user has more than " + std::to_string(limit) +
         " distinct locations, exceeding the u16 dense-coding limit used by the context-trie backend";
}
// Each model has one context range, so the three columns must line up element by element.
inline constexpr const char* kContextLengths = "models, context_starts, and context_ends must have the same length";
inline constexpr const char* kContextBounds = "context_starts/context_ends must be within context_codes bounds";

}  // namespace trakelo::msg
