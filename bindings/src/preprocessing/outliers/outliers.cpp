// OutlierConfig and the outlier keep-mask functions.
#include "preprocessing/outliers/outliers.h"

#include <cstddef>
#include <cstring>

#include "layout/trajectory_args.h"
#include "layout/per_row_args.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/config_class.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

// Each entry exposes one OutlierSettings member as a typed attribute. The method is absent here
// because choose_outlier_method sets it from its name.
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

// lookup_method resolves the name through kOutlierMethods, labelling any failure as an "outlier"
// method.
void choose_outlier_method(OutlierSettings& s, const std::string& name) {
  s.method = lookup_method("outlier", kOutlierMethods, name);
}

// Defines the Python OutlierConfig class over OutlierSettings; the docstring shows the defaults.
TRAKELO_CONFIG_CLASS(OutlierConfig, OutlierSettings, kOutlierFields,
                     "OutlierConfig(method=\"hampel\", window_size=5, n_sigma=3.0, max_speed_kmh=100.0, min_seg_size=1)"
                     "\n--\n\n",
                     choose_outlier_method);

TRAKELO_FUNCTION(outlier_trajectory_presorted, "outlier_trajectory_presorted(latitudes, longitudes, timestamps_s, ranges, config)\n--\n\n") {
  // run_presorted_frame unpacks the bound arguments, reads the config through
  // OutlierConfig_config, and calls the kernel with disjoint set to true. The kernel's keep mask
  // becomes a boolean Arrow array.
  return bool_results_into_arrow(
      run_presorted_frame(bind(args, nargs, kwnames), OutlierConfig_config, /*disjoint=*/true, outlier_trajectory_impl));
}

TRAKELO_FUNCTION(outlier_trajectory_indexed,
                 "outlier_trajectory_indexed(latitudes, longitudes, timestamps_ms, sorted_indices, ends, config)\n"
                 "--\n\n") {
  // Same shape as the presorted variant, but the frame is sorted_indices plus ends with
  // millisecond timestamps.
  return bool_results_into_arrow(run_indexed_frame(bind(args, nargs, kwnames), OutlierConfig_config, outlier_trajectory_indexed_impl));
}

}  // namespace
}  // namespace trakelo::py
