#include "preprocessing/h3_polygons.h"

#include <algorithm>
#include <cmath>

#include "preprocessing/messages.h"

namespace trakelo {

namespace {

bool valid_coordinate(const std::pair<double, double>& p) {
  const auto [lng, lat] = p;
  return std::isfinite(lng) && std::isfinite(lat) && std::fabs(lat) <= 180.0 && std::fabs(lng) <= 360.0;
}

// Checks one polygon and closes its rings.
Status polygon_from_rings(h3::Polygon& polygon) {
  if (polygon.empty()) return fail(msg::kPolygonNoExterior);
  if (polygon[0].size() < 4) return fail(msg::kPolygonExteriorShort);
  for (std::size_t i = 1; i < polygon.size(); ++i)
    if (polygon[i].size() < 4) return fail(msg::kPolygonInteriorShort);
  for (h3::Ring& ring : polygon)
    if (ring.front() != ring.back()) ring.push_back(ring.front());
  for (const h3::Ring& ring : polygon)
    if (!std::all_of(ring.begin(), ring.end(), valid_coordinate)) return fail(msg::kPolygonInvalidCoordinate);
  return Status::success();
}

}  // namespace

Result<std::vector<std::uint64_t>> h3_polygons_to_cells_impl(std::vector<h3::Polygon> polygons, int res) {
  for (h3::Polygon& polygon : polygons)
    if (Status s = polygon_from_rings(polygon); !s) return fail(s.error());
  std::vector<std::uint64_t> cells;
  for (const h3::Polygon& polygon : polygons)
    if (Status s = h3::polygon_cells(polygon, res, cells); !s) return fail(s.error());
  std::sort(cells.begin(), cells.end());
  cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
  return cells;
}

}  // namespace trakelo
