// Argument paths shared by the timed trajectory twins (interpolation,
// positions at query times, smoothing): the presorted form's columns
// (latitudes, longitudes, timestamps_ms, ends) and the kernels' views.
#pragma once

#include "layout/per_row_args.h"
#include "layout/trajectory_args.h"
#include "trajectory/timed_groups.h"
#include "utils/config_class.h"

namespace trakelo::py {

inline PresortedInput presorted_input(const IndexedCoordinates& in) {
  return {in.latitudes, in.longitudes, in.times, in.ends};
}

// The imported (latitudes, longitudes, timestamps_ms, ends), checked with
// the lock held; kernel(PresortedInput) runs without it.
template <class Kernel>
decltype(auto) run_presorted_timed(std::array<Array, 4>& arrays, Kernel&& kernel) {
  auto& [lat, lon, ts, ends] = arrays;
  const IndexedCoordinates in = prepare_presorted_timed_coordinate_arrow_ms(*lat, *lon, *ts, *ends);
  return allow_threads([&] { return kernel(presorted_input(in)); });
}

// The presorted twin of run_indexed_frame: arguments (latitudes, longitudes,
// timestamps_ms, ends, config); returns kernel(PresortedInput, settings).
template <class Settings, int N, class Kernel>
decltype(auto) run_presorted_timed_frame(const Args<N>& a, ConfigClass<Settings>& config, Kernel&& kernel) {
  auto arrays = import_arrays<4>(a);
  const Settings s = config.borrow(a[4]);
  return run_presorted_timed(arrays, [&](const PresortedInput& in) { return kernel(in, s); });
}

}  // namespace trakelo::py
