// Visit counts: how many rows each group lists, optionally only those a
// caller's mask marks valid. Coordinates play no part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "utils/result.h"

namespace trakelo {

// ends[g] - ends[g-1] per group (`ends` validated non-decreasing).
std::vector<std::uint64_t> visit_counts_from_ends(std::span<const std::size_t> ends);
// Per group, the listed positions whose row the mask marks valid (non-zero);
// a row listed twice counts twice. A listed row with no mask entry is an error.
Result<std::vector<std::uint64_t>> visit_counts_indexed(std::span<const std::size_t> indices,
                                                        std::span<const std::size_t> ends,
                                                        std::span<const std::uint8_t> valid_rows);

}  // namespace trakelo
