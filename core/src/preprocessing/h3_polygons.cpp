/*
 * Covers a list of polygons with H3 cells. Every polygon is first checked and closed in input
 * order. Each polygon is then covered on its own pool task. Finally the per-polygon lists are
 * merged, sorted and deduplicated.
 */
#include "preprocessing/h3_polygons.h"

#include <oneapi/tbb/parallel_sort.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "preprocessing/messages.h"
#include "utils/parallel.h"

namespace trakelo {

namespace {

bool valid_coordinate(const std::pair<double, double>& p) {
  const auto [lng, lat] = p;
  // Pairs are stored as (lng, lat). Besides finiteness, only the magnitude bounds shown here are
  // checked.
  return std::isfinite(lng) && std::isfinite(lat) && std::fabs(lat) <= 180.0 && std::fabs(lng) <= 360.0;
}

// Checks one polygon and closes its rings.
Status polygon_from_rings(h3::Polygon& polygon) {
  if (polygon.empty()) return fail(msg::kPolygonNoExterior);
  // Ring sizes are counted before closing, so an open ring needs four stored points and holds five
  // once closed.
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
  // Polygons on the pool, each into its own list; the first one that fails,
  // in input order, decides the outcome, as if they had run one after another.
  struct Covered {
    std::vector<std::uint64_t> cells;
    Status status = Status::success();
    bool out_of_memory = false;
  };
  std::vector<Covered> covered(polygons.size());
  parallel_each(polygons.size(), [&](std::size_t i) {
    try {
      covered[i].status = h3::polygon_cells(polygons[i], res, covered[i].cells);
    } catch (const std::bad_alloc&) {
      covered[i].cells = {};
      covered[i].out_of_memory = true;
    }
  });
  std::size_t total = 0;
  for (const Covered& c : covered) {
    if (c.out_of_memory) throw std::bad_alloc();
    if (!c.status) return fail(c.status.error());
    total += c.cells.size();
  }
  std::vector<std::uint64_t> cells;
  cells.reserve(total);
  for (Covered& c : covered) {
    cells.insert(cells.end(), c.cells.begin(), c.cells.end());
    // Freeing each list as soon as it has been copied keeps peak memory close to one copy of the
    // result.
    c.cells = {};
  }
  oneapi::tbb::parallel_sort(cells.begin(), cells.end());
  // Overlapping polygons yield the same cell more than once; sort followed by unique leaves each
  // cell once, in ascending order.
  cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
  return cells;
}

}  // namespace trakelo
