// FilterConfig and the speed/loop filter functions.
#include "preprocessing/filter.h"

#include <algorithm>
#include <cstddef>

#include "layout/trajectory_args.h"
#include "layout/per_row_args.h"
#include "layout/validate.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/config_class.h"
#include "utils/py_helpers.h"
#include "utils/sequence_args.h"

namespace trakelo::py {

namespace {

// Each entry maps one FilterSettings member to its Python type. The macro below builds
// FilterConfig from this table.
const ConfigField kFilterFields[] = {
    TRAKELO_CONFIG_FIELD(FilterSettings, max_speed_kmh, F64), TRAKELO_CONFIG_FIELD(FilterSettings, include_loops, Bool),
    TRAKELO_CONFIG_FIELD(FilterSettings, speed_kmh, F64),     TRAKELO_CONFIG_FIELD(FilterSettings, max_loop, U64),
    TRAKELO_CONFIG_FIELD(FilterSettings, ratio_max, F64),
};

// Declares FilterConfig_config, which each filter function uses to borrow the settings from its
// config argument.
TRAKELO_CONFIG_CLASS(FilterConfig, FilterSettings, kFilterFields,
                     "FilterConfig(max_speed_kmh=500.0, include_loops=False, speed_kmh=5.0, max_loop=6, ratio_max=0.25)"
                     "\n--\n\n");

// The sequences are copied into vectors. The ranges must be disjoint and are checked against the
// shortest of the three columns.
TRAKELO_FUNCTION(filter_trajectory, "filter_trajectory(latitudes, longitudes, timestamps_s, ranges, config)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  std::vector<double> lat = sequence_f64(a[0], "latitudes");
  std::vector<double> lon = sequence_f64(a[1], "longitudes");
  std::vector<double> ts = sequence_f64(a[2], "timestamps_s");
  std::vector<Range> ranges = convert_ranges(a[3]);
  const FilterSettings s = FilterConfig_config.borrow(a[4]);
  raise_if_error(validate_disjoint_ranges(std::min({lat.size(), lon.size(), ts.size()}), ranges));
  // The lock stays held; the pairs still run on the pool.
  std::vector<std::uint8_t> keep = filter_trajectory_impl(lat.size(), lat, lon, ts, ranges, s);
  // keep holds one flag per row, and each becomes a Python bool.
  Ref list(check(PyList_New(static_cast<Py_ssize_t>(keep.size()))));
  for (std::size_t i = 0; i < keep.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), PyBool_FromLong(keep[i]));
  return list.release();
}

TRAKELO_FUNCTION(filter_trajectory_presorted, "filter_trajectory_presorted(latitudes, longitudes, timestamps_s, ranges, config)\n--\n\n") {
  // Requires disjoint ranges and returns the keep flags as an Arrow boolean array.
  return bool_results_into_arrow(
      run_presorted_frame(bind(args, nargs, kwnames), FilterConfig_config, /*disjoint=*/true, filter_trajectory_impl));
}

TRAKELO_FUNCTION(filter_trajectory_indexed,
                 "filter_trajectory_indexed(latitudes, longitudes, timestamps_ms, sorted_indices, ends, config)\n"
                 "--\n\n") {
  // The indexed layout takes timestamps in milliseconds and returns the keep flags as an Arrow
  // boolean array.
  return bool_results_into_arrow(run_indexed_frame(bind(args, nargs, kwnames), FilterConfig_config, filter_trajectory_indexed_impl));
}

}  // namespace
}  // namespace trakelo::py
