// The one H3 layer of the project, over the reference H3 library (v4): point
// to cell, cell centre, boundary, grid disk, validity with its classified
// reason, polygon coverage, and the batch point-to-cell conversion that every
// family uses. Angles are degrees at this interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "utils/result.h"

namespace trakelo::h3 {

// A row without a cell (every bit set; no valid cell has this value).
inline constexpr std::uint64_t kNoCell = ~std::uint64_t{0};
inline constexpr int kMaxResolution = 15;

// Cell of a point at `res` (0..15); kNoCell when either angle in radians is
// NaN or infinite. Finite out-of-range angles get the cell of the unit vector
// they describe.
std::uint64_t latlng_to_cell(double lat_deg, double lng_deg, int res);

// Whether the library accepts `cell` as a cell index.
bool is_valid_cell(std::uint64_t cell);

// Why `cell` is not a valid cell (the first rule it breaks), or nullptr when
// it is valid.
const char* invalid_cell_reason(std::uint64_t cell);

// Centre of a valid cell in degrees (lat, lng); nullopt for an invalid value.
std::optional<std::pair<double, double>> cell_centre(std::uint64_t cell);

// Boundary of a valid cell as (lng, lat) pairs in degrees in the library's
// order (at most 10); empty for an invalid value.
struct Boundary {
  std::array<std::pair<double, double>, 10> lng_lat;
  int count = 0;
};
Boundary cell_boundary(std::uint64_t cell);

// The cell and its neighbours at grid distance 1 (7 entries, or 6 around a
// pentagon); false when the library refuses the cell.
struct Disk1 {
  std::array<std::uint64_t, 7> cells;
  int count = 0;
};
bool grid_disk1(std::uint64_t cell, Disk1& out);

// All cells within grid distance k of `cell` (the cell included) into `out`,
// replacing its contents, in the library's order; false when the library
// refuses the cell or the radius.
bool grid_disk(std::uint64_t cell, int k, std::vector<std::uint64_t>& out);

// Rows per task of the batch kernels: fixed, so results never depend on the
// number of threads.
inline constexpr std::size_t kBatchChunk = 4096;

// Cells of min(|lat|, |lng|) points at `res` (0..15, guaranteed by the
// caller) on the pool; a row is kNoCell where `valid` (one byte per row, at
// least as long as the result, when not empty) is 0 or an angle is not finite.
std::vector<std::uint64_t> batch_latlng_to_cells(std::span<const double> lat, std::span<const double> lng, int res,
                                                 std::span<const std::uint8_t> valid = {});

// Centres (degrees) of `cells` on the pool; (NaN, NaN) where `valid` is 0 or
// the value is not a valid cell.
std::vector<std::pair<double, double>> batch_cells_to_latlng(std::span<const std::uint64_t> cells,
                                                             std::span<const std::uint8_t> valid = {});

// A polygon: closed rings of (lng, lat) pairs in degrees, the exterior first.
using Ring = std::vector<std::pair<double, double>>;
using Polygon = std::vector<Ring>;

// Cells at `res` whose centres lie in the polygon (the library's coverage with
// centre containment), appended to `out`. Rings must be validated by the
// caller. Coverage that could never fit in memory throws std::bad_alloc; a
// library failure is an error with its description.
Status polygon_cells(const Polygon& polygon, int res, std::vector<std::uint64_t>& out);

}  // namespace trakelo::h3
