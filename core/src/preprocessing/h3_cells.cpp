#include "preprocessing/h3_cells.h"

#include <limits>

#include "preprocessing/messages.h"
#include "utils/parallel.h"

namespace trakelo {

Result<int> resolve_resolution(std::uint8_t resolution) {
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
  parallel_chunks(n, h3::kBatchChunk, [&](std::size_t, std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      if (out.cells[i] == h3::kNoCell) continue;
      if (auto c = h3::cell_centre(out.cells[i])) std::tie(out.lat[i], out.lng[i]) = *c;
    }
  });
  return out;
}

Result<std::vector<std::vector<std::pair<double, double>>>> cells_to_boundaries(std::span<const std::uint64_t> cells) {
  std::vector<std::vector<std::pair<double, double>>> rings;
  rings.reserve(cells.size());
  for (std::uint64_t c : cells) {
    if (const char* why = h3::invalid_cell_reason(c)) return fail(msg::invalid_cell(c, why));
    const h3::Boundary b = h3::cell_boundary(c);
    auto& ring = rings.emplace_back();
    ring.reserve(static_cast<std::size_t>(b.count) + 1);
    ring.assign(b.lng_lat.begin(), b.lng_lat.begin() + b.count);
    if (b.count > 0) ring.push_back(ring.front());
  }
  return rings;
}

}  // namespace trakelo
