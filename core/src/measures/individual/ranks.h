// Per-user location ranks, flattened to one output row per (user, location):
// recency rank (1 = location of the user's latest counted row) and frequency
// rank (1 = the user's most counted location).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "measures/individual/locations.h"
#include "utils/result.h"

namespace trakelo {

// A group's distinct locations, latest visit first.
using RecencyList = std::vector<std::pair<double, double>>;

// Counted rows: valid in the mask (empty: every row) with finite coordinates.
Result<std::vector<RecencyList>> recency_rank_locs_for_indexed(std::span<const double> latitudes,
                                                               std::span<const double> longitudes,
                                                               std::span<const std::size_t> indices,
                                                               std::span<const std::size_t> ends,
                                                               std::span<const std::uint8_t> valid_rows);
Result<std::vector<RecencyList>> recency_rank_locs_for_presorted(std::span<const double> latitudes,
                                                                 std::span<const double> longitudes,
                                                                 std::span<const std::size_t> ends,
                                                                 std::span<const std::uint8_t> valid_rows);

struct RankColumns {
  std::vector<double> latitudes;
  std::vector<double> longitudes;
  std::vector<std::uint64_t> ranks;       // 1-based within the group
  std::vector<std::uint64_t> user_index;  // the group's position in `ends`
};

RankColumns recency_rank_from_locs(std::vector<RecencyList>&& lists);
RankColumns frequency_rank_from_locs(std::vector<RankedLocations>&& lists);

}  // namespace trakelo
