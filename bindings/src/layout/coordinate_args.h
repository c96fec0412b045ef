// The (latitudes, longitudes, indices, ends) arguments of the indexed
// distance and gyration measures, checked in the order of the shared
// adapter, but with the index column read in place: it is the largest input,
// and the kernels check every row number against the columns where they use
// it. `ends` is small and read many times, so it is copied.
#pragma once

#include <span>
#include <vector>

#include "layout/group_rows.h"
#include "layout/trajectory_args.h"
#include "utils/arrow_bridge.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

struct IndexedCoordinateViews {
  std::span<const double> latitudes;
  std::span<const double> longitudes;
  std::span<const std::size_t> indices;
  std::vector<std::size_t> ends;
  ValidRows valid_rows;
  std::span<const std::uint8_t> mask() const { return mask_span(valid_rows); }
};

// Float64 coordinates (nulls allowed) named "latitudes" and "longitudes",
// equal lengths, UInt64 `indices` and `ends`, the indexed layout; then the
// valid-row mask. Raises ValueError on the first failure. Defined with the
// copying adapters in layout/trajectory_args.cpp: they share one body.
IndexedCoordinateViews indexed_coordinates_in_place(const ImportedArray& latitudes, const ImportedArray& longitudes,
                                                    const ImportedArray& indices, const ImportedArray& ends);

// The timed form: Float64 coordinates and Int64 `timestamps_ms` (nulls
// allowed), checked in the order of the copying adapter; the rows' usability
// (validity bitmaps, missing-time marker, finiteness) and their times in
// seconds are read at use instead of a copied mask and converted times.
struct IndexedTimedCoordinateViews {
  UsableMsRow rows;
  std::span<const std::size_t> indices;
  std::vector<std::size_t> ends;
};
IndexedTimedCoordinateViews indexed_timed_coordinates_in_place(const ImportedArray& latitudes,
                                                              const ImportedArray& longitudes,
                                                              const ImportedArray& timestamps_ms,
                                                              const ImportedArray& indices, const ImportedArray& ends);

// The twin pair of a per-user coordinate measure. Indexed: arguments
// (latitudes, longitudes, indices, ends) checked as above, then
// kernel(const IndexedCoordinateViews&) with the lock released.
template <int N, class Kernel>
decltype(auto) run_indexed_coordinates(const Args<N>& a, Kernel&& kernel) {
  auto [lat, lon, idx, ends] = import_arrays<4>(a);
  const IndexedCoordinateViews in = indexed_coordinates_in_place(*lat, *lon, *idx, *ends);
  return allow_threads([&] { return kernel(in); });
}

// Presorted: arguments (latitudes, longitudes, ends) checked by
// prepare_presorted_coordinate_arrow, then kernel(const IndexedCoordinates&)
// with the lock released.
template <int N, class Kernel>
decltype(auto) run_presorted_coordinates(const Args<N>& a, Kernel&& kernel) {
  auto [lat, lon, ends] = import_arrays<3>(a);
  const IndexedCoordinates in = prepare_presorted_coordinate_arrow(*lat, *lon, *ends);
  return allow_threads([&] { return kernel(in); });
}

}  // namespace trakelo::py
