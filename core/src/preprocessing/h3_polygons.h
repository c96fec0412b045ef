// Cells covering polygons (centre containment), as one sorted list.
#pragma once

#include <cstdint>
#include <vector>

#include "utils/h3/h3.h"
#include "utils/result.h"

namespace trakelo {

// Rings of (lng, lat) pairs in degrees, the exterior first; open rings are
// closed here. Every cell at `res` whose centre lies in some polygon, ascending,
// each once; the first malformed polygon fails the call.
Result<std::vector<std::uint64_t>> h3_polygons_to_cells_impl(std::vector<h3::Polygon> polygons, int res);

}  // namespace trakelo
