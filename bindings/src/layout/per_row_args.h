// Binding side of the per-user preprocessing frame: the `ranges` argument,
// the presorted column checks and the bridge from the indexed adapter to the
// kernel frame (core/src/layout/per_row.h). Configuration classes:
// utils/config_class.h.
//
// A function of the frame is a twin pair over one configuration class;
// run_indexed_frame and run_presorted_frame below are its two bodies.
//
// Indexed form (latitudes, longitudes, timestamps_ms, sorted_indices, ends,
// config): import the five arrays in order, borrow the config, then
// run_indexed_timed_coordinate_arrow_ms(...) with a kernel that calls
// indexed_input(in) and the core driver.
//
// Presorted form (latitudes, longitudes, timestamps_s, ranges, config):
// import the three arrays, convert_ranges(ranges), borrow the config, then
// prepare_presorted(...) (non-nullable Float64 columns, pairs validated
// against every column's length and, for per-row outputs, for overlap),
// release the lock and run presorted_per_row on cols.n rows.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "layout/trajectory_args.h"
#include "layout/per_row.h"
#include "utils/arrow_bridge.h"
#include "utils/config_class.h"
#include "utils/helpers.h"
#include "utils/python.h"

namespace trakelo::py {

// A Python sequence (not a str) of (start, end) tuples of non-negative
// integers. TypeErrors are prefixed "argument '{name}': "; a tuple of the
// wrong length raises ValueError "expected tuple of length 2, but got tuple
// of length {}"; a negative or too large integer raises OverflowError.
std::vector<Range> convert_ranges(PyObject* obj, const char* name = "ranges");

// The three presorted row columns as non-nullable Float64.
struct PresortedColumns {
  std::span<const double> latitudes;
  std::span<const double> longitudes;
  std::span<const double> times;
  std::size_t n = 0;  // rows of the output: the length of `latitudes`
};
// Checks the columns in order (latitudes, longitudes, then the time column
// named `time_name`), then the pairs: start <= end <= the shortest column,
// and no overlap when `disjoint`. ValueError on the first failure.
PresortedColumns prepare_presorted(const ImportedArray& latitudes, const ImportedArray& longitudes,
                                   const ImportedArray& times, std::span<const Range> ranges, bool disjoint,
                                   const char* time_name = "timestamps_s");

// The kernel frame's view of what the indexed adapter prepared.
IndexedInput indexed_input(const IndexedCoordinates& in);

// The indexed form, arguments (latitudes, longitudes, timestamps_ms,
// sorted_indices, ends, config): returns kernel(IndexedInput, settings),
// run with the lock released.
template <class Settings, int N, class Kernel>
decltype(auto) run_indexed_frame(const Args<N>& a, ConfigClass<Settings>& config, Kernel&& kernel) {
  auto [lat, lon, ts, idx, ends] = import_arrays<5>(a);
  const Settings s = config.borrow(a[5]);
  return run_indexed_timed_coordinate_arrow_ms(*lat, *lon, *ts, *idx, *ends, [&](const IndexedCoordinates& in) {
    return kernel(indexed_input(in), s);
  });
}

// The presorted form, arguments (latitudes, longitudes, timestamps_s, ranges,
// config): returns kernel(n, latitudes, longitudes, times, ranges, settings),
// run with the lock released; `disjoint` refuses overlapping pairs.
template <class Settings, int N, class Kernel>
decltype(auto) run_presorted_frame(const Args<N>& a, ConfigClass<Settings>& config, bool disjoint, Kernel&& kernel) {
  auto [lat, lon, ts] = import_arrays<3>(a);
  const std::vector<Range> ranges = convert_ranges(a[3]);
  const Settings s = config.borrow(a[4]);
  const PresortedColumns c = prepare_presorted(*lat, *lon, *ts, ranges, disjoint);
  return allow_threads([&] { return kernel(c.n, c.latitudes, c.longitudes, c.times, ranges, s); });
}

}  // namespace trakelo::py
