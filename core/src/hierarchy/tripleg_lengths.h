// Great-circle length travelled by each user within each segment of a
// labelled point sequence.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "utils/result.h"

namespace trakelo {

// One entry per (user code, segment id) that received a step, ascending by
// user code then segment id.
struct TriplegLengths {
  std::vector<std::uint32_t> uid_codes;
  std::vector<std::int64_t> segment_ids;
  std::vector<double> lengths_km;
};

// A step joins consecutive rows of one user. It is credited to the segment it
// leaves when the segment does not change or the new row is a stop, else to
// the new segment; each key sums its steps in row order. `is_stop` holds one
// byte (0 or 1) per row.
Result<TriplegLengths> tripleg_lengths_attributed_impl(std::span<const std::uint32_t> uid_codes,
                                                       std::span<const std::int64_t> segment_ids,
                                                       std::span<const std::uint8_t> is_stop,
                                                       std::span<const double> latitudes,
                                                       std::span<const double> longitudes);

}  // namespace trakelo
