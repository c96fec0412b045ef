// Per-group clustering of points by H3 cells: dense cells (at least
// `min_samples` points) joined with their dense grid neighbours into
// connected components, numbered per group largest first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "utils/result.h"

namespace trakelo {

// One label per row: the row's component in its group, or -1 when its cell
// is not dense. `res` must be 0..15.
Result<std::vector<std::int32_t>> h3_connected_components(std::span<const double> lat, std::span<const double> lng,
                                                          std::span<const std::size_t> group_ends, int res,
                                                          std::uint64_t min_samples);

}  // namespace trakelo
