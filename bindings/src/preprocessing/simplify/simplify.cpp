// SimplifyConfig and the trajectory simplification keep-mask functions.
#include "preprocessing/simplify/simplify.h"

#include <cstddef>

#include "layout/trajectory_args.h"
#include "layout/per_row_args.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/config_class.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

const ConfigField kSimplifyFields[] = {
    TRAKELO_CONFIG_FIELD(SimplifySettings, epsilon_km, F64),
    TRAKELO_CONFIG_FIELD(SimplifySettings, min_distance_km, F64),
    TRAKELO_CONFIG_FIELD(SimplifySettings, min_time_delta_s, F64),
};

const MethodName<SimplifyMethod> kSimplifyMethods[] = {
    {"douglas_peucker", SimplifyMethod::DouglasPeucker},
    {"top_down_time_ratio", SimplifyMethod::TopDownTimeRatio},
    {"min_distance", SimplifyMethod::MinDistance},
    {"min_time_delta", SimplifyMethod::MinTimeDelta},
    {"max_distance", SimplifyMethod::MaxDistance},
    {"chan_chin", SimplifyMethod::ChanChin},
    {"imai_iri", SimplifyMethod::ImaiIri},
};

void choose_simplify_method(SimplifySettings& s, const std::string& name) {
  s.method = lookup_method("simplify", kSimplifyMethods, name);
}

TRAKELO_CONFIG_CLASS(SimplifyConfig, SimplifySettings, kSimplifyFields,
                     "SimplifyConfig(method=\"douglas_peucker\", epsilon_km=0.001, min_distance_km=0.01, "
                     "min_time_delta_s=60.0)\n--\n\n",
                     choose_simplify_method);

TRAKELO_FUNCTION(simplify_trajectory_presorted, "simplify_trajectory_presorted(latitudes, longitudes, timestamps_s, ranges, config)\n--\n\n") {
  return bool_results_into_arrow(
      run_presorted_frame(bind(args, nargs, kwnames), SimplifyConfig_config, /*disjoint=*/true, simplify_trajectory_impl));
}

TRAKELO_FUNCTION(simplify_trajectory_indexed,
                 "simplify_trajectory_indexed(latitudes, longitudes, timestamps_ms, sorted_indices, ends, config)\n"
                 "--\n\n") {
  return bool_results_into_arrow(run_indexed_frame(bind(args, nargs, kwnames), SimplifyConfig_config, simplify_trajectory_indexed_impl));
}

}  // namespace
}  // namespace trakelo::py
