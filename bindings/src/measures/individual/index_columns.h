// Owned copies of the columns the location and waiting-time bindings read
// more than once: the same checks and messages as `as_slice` and
// `ms_to_seconds`, into buffers placed in huge pages where the system allows
// (a fresh buffer of millions of rows otherwise costs more in page faults
// than in copying).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "utils/arrow_bridge.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

// UInt64 without nulls: "expected uint64 Arrow index array", then "Arrow
// index arrays must not contain nulls".
std::vector<std::size_t> copy_index_column(const ImportedArray& a);

// Milliseconds to seconds (v / 1000.0), the missing-time marker becoming NaN;
// the validity bitmap is not consulted.
std::vector<double> seconds_from_ms(std::span<const std::int64_t> ms);

// The indexed coordinate signature (latitudes, longitudes, indices, ends):
// nullable Float64 coordinates, their lengths, the index columns copied, the
// layout validated, the valid-row mask built, in that order.
struct IndexedCoordinateColumns {
  std::span<const double> latitudes;
  std::span<const double> longitudes;
  std::vector<std::size_t> indices;
  std::vector<std::size_t> ends;
  ValidRows valid_rows;
  std::span<const std::uint8_t> mask() const { return mask_span(valid_rows); }
};
IndexedCoordinateColumns indexed_coordinate_columns(const ImportedArray& latitudes, const ImportedArray& longitudes,
                                                    const ImportedArray& indices, const ImportedArray& ends);

}  // namespace trakelo::py
