// Mean number of distinct users per area and 10-minute slot of the UTC day
// over a typical week, from stays given as microsecond start and end times.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "utils/result.h"

namespace trakelo {

struct AreaVolumes {
  std::vector<std::uint32_t> areas;
  std::vector<std::uint32_t> minutes;  // slot start, minute of the day
  std::vector<double> volumes;
};

// Rows with `valid` 0 (one byte per row, or empty: every row) are skipped.
// Fails when a slot falls outside the supported date range; an expansion
// that could never be held is a MemoryError (std::bad_alloc).
Result<AreaVolumes> mean_area_volume_impl(std::span<const std::uint32_t> area_codes,
                                          std::span<const std::uint32_t> user_codes,
                                          std::span<const std::int64_t> starts_us,
                                          std::span<const std::int64_t> ends_us,
                                          std::span<const std::uint8_t> valid);

}  // namespace trakelo
