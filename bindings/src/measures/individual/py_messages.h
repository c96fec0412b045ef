// Message table of the individual-measure bindings. The kernels' texts live
// in core/src/measures/individual/messages.h.
#pragma once

#include <string>
#include <string_view>

#include "measures/individual/messages.h"
#include "utils/py_messages.h"

namespace trakelo::msg {

// Daily motifs.
inline constexpr const char* kStrNotPairs = "'str' object cannot be converted to a sequence of pairs";
// Raised when the location lookup has fewer entries than the user lookup.
inline constexpr const char* kLookupLocationsShort =
    "lookup_location_code must have at least as many entries as lookup_user_idx";
// The same rule for the purpose lookup.
inline constexpr const char* kLookupPurposesShort =
    "lookup_purpose_code must have at least as many entries as lookup_user_idx";
inline constexpr const char* kMotifNodeLimit = "This optimized function supports at most 6 nodes";
// Edge endpoints are node numbers, so each must be below n_nodes.
inline constexpr const char* kEdgeEndpoints = "edge endpoints must be below n_nodes";

// Motif purposes.
inline constexpr const char* kNotArrowStream = "Expected an object with dunder __arrow_c_stream__";
// Names the rejected chunk by the display form of its parsed Arrow type.
inline std::string purpose_chunk_type(std::string_view type_display) {
  return "expected string Arrow chunks for purposes, got " + std::string(type_display);
}
// Raised by encode_motif_purposes when purpose_code_table returns no table.
inline constexpr const char* kPurposeLimit = "motif purpose encoding supports at most 65,534 distinct values";

}  // namespace trakelo::msg
