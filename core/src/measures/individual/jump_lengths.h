// Jump lengths: great-circle distances in kilometres between consecutive
// points, for one trajectory or per group as flattened lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "utils/flat_lists.h"
#include "utils/result.h"

namespace trakelo {

// n points give n - 1 haversine_km jumps; nothing is skipped.
Result<std::vector<double>> jump_lengths_km(std::span<const double> latitudes, std::span<const double> longitudes);

// Indexed layout: jumps between consecutive usable rows (valid in
// `valid_rows`, empty meaning all valid, with finite coordinates), in index
// order, by haversine_km. With `profile` set, three timing lines go to
// standard error.
Result<FlatGroupLists> jump_lengths_indexed_impl(std::span<const double> latitudes,
                                                 std::span<const double> longitudes,
                                                 std::span<const std::size_t> indices,
                                                 std::span<const std::size_t> ends,
                                                 std::span<const std::uint8_t> valid_rows, bool profile);

// Presorted layout: every pair of adjacent rows of a group, through the
// vector haversine.
Result<FlatGroupLists> jump_lengths_presorted_impl(std::span<const double> latitudes,
                                                   std::span<const double> longitudes,
                                                   std::span<const std::size_t> ends);

}  // namespace trakelo
