/*
 * Turns points into H3 cells paired with their centres, and cells into boundary vertex lists, with
 * the work split across the thread pool. A row with no cell or no centre keeps NaN coordinates.
 * The first invalid cell in input order makes the boundary call fail with the library's reason.
 */
#include "preprocessing/h3_cells.h"

#include <limits>

#include "preprocessing/messages.h"
#include "utils/parallel.h"

namespace trakelo {

Result<int> resolve_resolution(std::uint8_t resolution) {
  // The parameter is unsigned, so no value can be negative; any value above h3::kMaxResolution
  // fails.
  if (resolution > h3::kMaxResolution) return fail(msg::h3_resolution(resolution));
  return static_cast<int>(resolution);
}

CenteredCells batch_latlng_to_h3_centered(std::span<const double> lat, std::span<const double> lng, int res,
                                          std::span<const std::uint8_t> valid) {
  CenteredCells out;
  out.cells = h3::batch_latlng_to_cells(lat, lng, res, valid);
  const std::size_t n = out.cells.size();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  out.lat.assign(n, nan);
  out.lng.assign(n, nan);
  // Each chunk writes only its own rows, so the lambda needs no locking. A cell whose centre the
  // library cannot give leaves that row at NaN.
  parallel_chunks(n, h3::kBatchChunk, [&](std::size_t, std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      if (out.cells[i] == h3::kNoCell) continue;
      if (auto c = h3::cell_centre(out.cells[i])) std::tie(out.lat[i], out.lng[i]) = *c;
    }
  });
  return out;
}

Result<std::vector<h3::Boundary>> cell_boundaries(std::span<const std::uint64_t> cells) {
  const std::size_t n = cells.size();
  std::vector<h3::Boundary> out(n);
  // Each chunk stops at its first invalid value; the smallest one reported
  // is the first in input order.
  std::vector<std::size_t> first_invalid(ceil_div(n, h3::kBatchChunk), n);
  parallel_chunks(n, h3::kBatchChunk, [&](std::size_t chunk, std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      out[i] = h3::cell_boundary(cells[i]);
      // The validity check runs only when a boundary is empty. A valid cell that comes back with
      // zero vertices is kept as it is.
      if (out[i].count == 0 && !h3::is_valid_cell(cells[i])) {
        first_invalid[chunk] = i;
        return;
      }
    }
  });
  for (std::size_t i : first_invalid)
    if (i < n) return fail(msg::invalid_cell(cells[i], h3::invalid_cell_reason(cells[i])));
  return out;
}

}  // namespace trakelo
