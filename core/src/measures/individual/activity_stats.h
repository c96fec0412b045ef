// Activity statistics over activity codes 0..A-1: occurrence counts,
// transition counts within groups, and per time-of-day bin percentages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "utils/result.h"

namespace trakelo {

Result<std::vector<std::uint64_t>> activity_counts(std::span<const std::uint32_t> codes, std::size_t n_activities);

// A x A counts, row-major (from * A + to), summed over the indexed groups.
Result<std::vector<std::uint64_t>> activity_transition_counts(std::span<const std::uint32_t> codes,
                                                              std::span<const std::size_t> indices,
                                                              std::span<const std::size_t> ends,
                                                              std::size_t n_activities);

// A x B percentages, activity-major (a * B + bin), B = 1440 / bin size.
Result<std::vector<double>> daily_activity_percentages(std::span<const std::uint32_t> codes,
                                                       std::span<const std::int64_t> start_minutes,
                                                       std::span<const std::int64_t> end_minutes,
                                                       std::span<const std::uint8_t> valid_rows,
                                                       std::size_t n_activities, std::size_t bin_size_minutes);

}  // namespace trakelo
