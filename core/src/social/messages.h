// Message table of the co-presence networks (event graphs, aggregation,
// null graphs, overlaps, RECAST).
#pragma once

#include "utils/messages.h"

namespace trakelo::msg {

// First check of both presence validators.
inline constexpr const char* kRecastColumnLengths = "users, locations, starts_ms and ends_ms must have the same length";
// Returned both for min_contact_ms <= 0 and for < 1, which are the same test on integers.
inline constexpr const char* kMinContactPositive = "min_contact_ms must be positive";
// Also returned when p_rnd is NaN.
inline constexpr const char* kPRndRange = "p_rnd must be between 0 and 1";
inline constexpr const char* kReplicasAtLeastOne = "replicas must be at least 1";
// Equal start and end pass the check; such records produce no pieces.
inline constexpr const char* kEndsBeforeStarts = "ends_ms must be >= starts_ms";
inline constexpr const char* kEdgeListLengths = "edge_from and edge_to must have the same length";
inline constexpr const char* kNodeCountEndpoints = "edge endpoints must be smaller than node_count";
// Matches the checks of offsets_well_formed; the variant below adds the per-window entry count.
inline constexpr const char* kOffsetsNonDecreasing =
    "edge_offsets must start at 0, end at edge count, and be non-decreasing";
inline constexpr const char* kOffsetsPerWindow =
    "edge_offsets must start at 0, end at edge count, and have one entry per window plus one";
inline constexpr const char* kPairedUserCodes = "paired user codes must be smaller than node_count";
// The limit in the text is 2^32.
inline constexpr const char* kNodeCountTooLarge = "node_count must be at most 4294967296";
// Timing line of a RECAST stage (stage, seconds, edges).
inline constexpr const char* kRecastProfileLineFmt = "recast %s seconds=%.6f edges=%llu\n";

}  // namespace trakelo::msg
