/*
 * Implements the H3 interface over the reference library: degrees become radians on the way in and
 * degrees on the way out, and library errors become kNoCell, nullopt, an empty boundary or false
 * rather than exceptions. The batch kernels split rows into fixed kBatchChunk tasks on the pool,
 * and each row's result depends only on that row. invalid_cell_reason runs only after the library
 * rejects a value, and reads the index bits to name the first broken rule.
 */
#include "utils/h3/h3.h"

#include <h3api.h>

#include <cmath>
#include <limits>
#include <new>

#include "utils/memory_fit.h"
#include "utils/messages.h"
#include "utils/parallel.h"

namespace trakelo::h3 {

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;

// Index layout of the standard.
constexpr int kModeOffset = 59;
constexpr int kBaseCellOffset = 45;
constexpr int kResOffset = 52;
constexpr int kNumBaseCells = 122;
constexpr std::uint64_t kCellMode = 1;

// Three-bit digit of resolution r, counted from the low end; r = 1 shifts by 42 bits and r = 15 by
// none.
int digit(std::uint64_t h, int r) { return static_cast<int>((h >> ((15 - r) * 3)) & 7); }

}  // namespace

std::uint64_t latlng_to_cell(double lat_deg, double lng_deg, int res) {
  const LatLng g{lat_deg * kDegToRad, lng_deg * kDegToRad};
  // Non-finite angles are refused here, before the library sees them.
  if (!std::isfinite(g.lat) || !std::isfinite(g.lng)) return kNoCell;
  H3Index out = 0;
  if (latLngToCell(&g, res, &out) != E_SUCCESS) return kNoCell;
  return out;
}

bool is_valid_cell(std::uint64_t cell) { return isValidCell(cell) != 0; }

const char* invalid_cell_reason(std::uint64_t h) {
  if (isValidCell(h)) return nullptr;
  // The library only answers yes or no; the rules are checked in the order a
  // user is told of the first one broken.
  if ((h >> 63) != 0 || ((h >> 56) & 7) != 0) return msg::kCellTaintedBits;
  // The mode is a four-bit field; only a cell mode passes.
  if (((h >> kModeOffset) & 15) != kCellMode) return msg::kCellIndexMode;
  if (((h >> kBaseCellOffset) & 127) >= static_cast<std::uint64_t>(kNumBaseCells)) return msg::kCellBaseCell;
  const int res = static_cast<int>((h >> kResOffset) & 15);
  // Digits finer than the index's resolution must all be the unused value 7.
  for (int r = res + 1; r <= 15; ++r)
    if (digit(h, r) != 7) return msg::kCellUnusedPattern;
  // Digits up to the resolution must all be used.
  for (int r = 1; r <= res; ++r)
    if (digit(h, r) == 7) return msg::kCellUnexpectedUnused;
  // Every rule above holds, yet the library refused the value, so this reason remains.
  return msg::kCellDeletedSubsequence;
}

std::optional<std::pair<double, double>> cell_centre(std::uint64_t cell) {
  if (!isValidCell(cell)) return std::nullopt;
  LatLng g{};
  if (cellToLatLng(cell, &g) != E_SUCCESS) return std::nullopt;
  return std::pair{g.lat * kRadToDeg, g.lng * kRadToDeg};
}

Boundary cell_boundary(std::uint64_t cell) {
  Boundary b;
  if (!isValidCell(cell)) return b;
  CellBoundary cb{};
  if (cellToBoundary(cell, &cb) != E_SUCCESS) return b;
  b.count = cb.numVerts;
  // The library gives (lat, lng); each vertex is stored swapped as (lng, lat).
  for (int i = 0; i < cb.numVerts; ++i) b.lng_lat[i] = {cb.verts[i].lng * kRadToDeg, cb.verts[i].lat * kRadToDeg};
  return b;
}

bool grid_disk1(std::uint64_t cell, Disk1& out) {
  // Zero-filled, so slots the library leaves empty read as 0.
  H3Index disk[7] = {};
  out.count = 0;
  if (gridDisk(cell, 1, disk) != E_SUCCESS) return false;
  for (H3Index c : disk)
    if (c != 0) out.cells[out.count++] = c;  // a pentagon's missing neighbour stays 0
  return true;
}

bool grid_disk(std::uint64_t cell, int k, std::vector<std::uint64_t>& out) {
  out.clear();
  std::int64_t size = 0;
  // A negative radius or a failed size bound leaves `out` empty.
  if (k < 0 || maxGridDiskSize(k, &size) != E_SUCCESS || size <= 0) return false;
  out.assign(static_cast<std::size_t>(size), 0);
  // H3Index is a 64-bit unsigned integer, so the library writes straight into the vector's
  // storage.
  if (gridDisk(cell, k, reinterpret_cast<H3Index*>(out.data())) != E_SUCCESS) {
    out.clear();
    return false;
  }
  // Slots the library leaves empty (around pentagons) hold 0.
  std::erase(out, std::uint64_t{0});
  return true;
}

std::vector<std::uint64_t> batch_latlng_to_cells(std::span<const double> lat, std::span<const double> lng, int res,
                                                 std::span<const std::uint8_t> valid) {
  // Rows past the shorter span are dropped.
  const std::size_t n = std::min(lat.size(), lng.size());
  if (!valid.empty() && valid.size() < n) internal_failure("H3 row mask shorter than the rows");
  std::vector<std::uint64_t> out(n);
  // Each task writes only its own rows [b, e), so tasks never share an output slot.
  parallel_chunks(n, kBatchChunk, [&](std::size_t, std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      out[i] = (!valid.empty() && !valid[i]) ? kNoCell : latlng_to_cell(lat[i], lng[i], res);
  });
  return out;
}

std::vector<std::pair<double, double>> batch_cells_to_latlng(std::span<const std::uint64_t> cells,
                                                             std::span<const std::uint8_t> valid) {
  const std::size_t n = cells.size();
  if (!valid.empty() && valid.size() < n) internal_failure("H3 row mask shorter than the rows");
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::pair<double, double>> out(n);
  parallel_chunks(n, kBatchChunk, [&](std::size_t, std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      // A masked-out row never reaches cell_centre and gets (NaN, NaN).
      auto c = (!valid.empty() && !valid[i]) ? std::nullopt : cell_centre(cells[i]);
      out[i] = c ? *c : std::pair{nan, nan};
    }
  });
  return out;
}

}  // namespace trakelo::h3
