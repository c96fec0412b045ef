// Points to H3 cells and back: the resolution rule, cells with their centres,
// and closed boundary rings. The batch conversions live in utils/h3/h3.h.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "utils/h3/h3.h"
#include "utils/result.h"

namespace trakelo {

// The resolution when it is at most 15, else the resolution message.
Result<int> resolve_resolution(std::uint8_t resolution);

struct CenteredCells {
  std::vector<std::uint64_t> cells;  // kNoCell where a row has no cell
  std::vector<double> lat, lng;      // NaN there
};
// Each row's cell and that cell's centre (degrees), on the pool.
CenteredCells batch_latlng_to_h3_centered(std::span<const double> lat, std::span<const double> lng, int res,
                                          std::span<const std::uint8_t> valid = {});

// Boundary of every cell in input order (the library's vertices, not closed),
// on the pool; the first value in input order that is not a valid cell fails
// with its reason.
Result<std::vector<h3::Boundary>> cell_boundaries(std::span<const std::uint64_t> cells);

}  // namespace trakelo
