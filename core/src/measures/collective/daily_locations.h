// Histogram of the number of distinct locations per user and UTC day.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "utils/result.h"

namespace trakelo {

struct DailyLocationHistogram {
  std::vector<std::uint64_t> counts;       // distinct locations, ascending
  std::vector<std::uint64_t> frequencies;  // user-days with that count
};

// Microseconds since the epoch to UTC day numbers (floor).
std::vector<std::int64_t> utc_days_from_us(std::span<const std::int64_t> timestamps_us);

// Codes serve only for equality; rows with `valid` 0 (one byte per row, or
// empty: every row) are skipped.
Result<DailyLocationHistogram> daily_unique_location_histogram_impl(std::span<const std::uint32_t> user_codes,
                                                                    std::span<const std::uint32_t> location_codes,
                                                                    std::span<const std::int64_t> days,
                                                                    std::span<const std::uint8_t> valid);

}  // namespace trakelo
