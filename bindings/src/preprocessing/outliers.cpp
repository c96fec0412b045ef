// OutlierConfig and the outlier keep-mask functions.
#include "preprocessing/outliers/outliers.h"

#include <cstddef>
#include <cstring>

#include "adapters/trajectory.h"
#include "layout/per_row_args.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/config_class.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

// Each entry exposes one OutlierSettings member as a typed attribute: the window size and minimum
// segment size as unsigned 64-bit, the thresholds as doubles. The method is not a field; it is set
// by name through choose_outlier_method.
const ConfigField kOutlierFields[] = {
    TRAKELO_CONFIG_FIELD(OutlierSettings, window_size, U64),
    TRAKELO_CONFIG_FIELD(OutlierSettings, n_sigma, F64),
    TRAKELO_CONFIG_FIELD(OutlierSettings, max_speed_kmh, F64),
    TRAKELO_CONFIG_FIELD(OutlierSettings, min_seg_size, U64),
};

// Accepted method strings and the enum value each one selects.
const MethodName<OutlierMethod> kOutlierMethods[] = {
    {"hampel", OutlierMethod::Hampel},
    {"greedy", OutlierMethod::Greedy},
    {"smart_greedy", OutlierMethod::SmartGreedy},
    {"zheng", OutlierMethod::Zheng},
};

// lookup_method maps the name through kOutlierMethods, labelling any failure as an "outlier"
// method.
void choose_outlier_method(OutlierSettings& s, const std::string& name) {
  s.method = lookup_method("outlier", kOutlierMethods, name);
}

// Defines the Python OutlierConfig class over OutlierSettings; the docstring's signature lists the
// defaults a caller sees.
TRAKELO_CONFIG_CLASS(OutlierConfig, OutlierSettings, kOutlierFields,
                     "OutlierConfig(method=\"hampel\", window_size=5, n_sigma=3.0, max_speed_kmh=100.0, min_seg_size=1)"
                     "\n--\n\n",
                     choose_outlier_method);

// Reads the settings out of a config object into a value, so the kernel works on a copy that the
// object cannot change during the call.
OutlierSettings borrow_outlier_config(PyObject* obj) { return OutlierConfig_config.borrow(obj); }

// Arguments are the three coordinate and time columns, the ranges, and an OutlierConfig.
TRAKELO_FUNCTION(outlier_trajectory_presorted, "outlier_trajectory_presorted(latitudes, longitudes, timestamps_s, ranges, config)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  Array lat = import_array(a[0]);
  Array lon = import_array(a[1]);
  Array ts = import_array(a[2]);
  std::vector<Range> ranges = convert_ranges(a[3]);
  const OutlierSettings s = borrow_outlier_config(a[4]);
  // The columns are checked and prepared against the ranges before any work starts; c.n is the row
  // count the keep mask covers.
  PresortedColumns c = prepare_presorted(*lat, *lon, *ts, ranges, true);
  // The mask is computed with the interpreter lock released, and bool_results_into_arrow returns
  // it as one boolean per row.
  auto keep = allow_threads(
      [&] { return outlier_trajectory_impl(c.n, c.latitudes, c.longitudes, c.times, ranges, s); });
  return bool_results_into_arrow(keep);
}

TRAKELO_FUNCTION(outlier_trajectory_indexed,
                 "outlier_trajectory_indexed(latitudes, longitudes, timestamps_ms, sorted_indices, ends, config)\n"
                 "--\n\n") {
  auto a = bind(args, nargs, kwnames);
  Array lat = import_array(a[0]);
  Array lon = import_array(a[1]);
  Array ts = import_array(a[2]);
  Array idx = import_array(a[3]);
  Array ends = import_array(a[4]);
  const OutlierSettings s = borrow_outlier_config(a[5]);
  // The helper prepares the indexed columns with millisecond timestamps, then calls the lambda.
  // The lambda adapts the prepared coordinates into the kernel's input and applies the same
  // settings.
  auto keep = run_indexed_timed_coordinate_arrow_ms(
      *lat, *lon, *ts, *idx, *ends, [&](const IndexedCoordinates& in) {
        return outlier_trajectory_indexed_impl(indexed_input(in), s);
      });
  return bool_results_into_arrow(keep);
}

}  // namespace
}  // namespace trakelo::py
