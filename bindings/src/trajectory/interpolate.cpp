// InterpolationConfig and the gap interpolation twins.
#include "trajectory/interpolate.h"

#include <limits>

#include "trajectory/py_messages.h"
#include "trajectory/timed_args.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/numpy_bridge.h"

namespace trakelo::py {
namespace {

const ConfigField kInterpolationFields[] = {
    TRAKELO_CONFIG_FIELD(InterpolationSettings, sampling_rate_s, F64),
    TRAKELO_CONFIG_FIELD(InterpolationSettings, max_speed_kmh, F64),
    TRAKELO_CONFIG_FIELD(InterpolationSettings, step_std_km, F64),
    TRAKELO_CONFIG_FIELD(InterpolationSettings, seed, U64),
};
const MethodName<InterpolationMethod> kInterpolationMethods[] = {
    {"linear", InterpolationMethod::Linear},
    {"cubic_spline", InterpolationMethod::CubicSpline},
    {"kinematic", InterpolationMethod::Kinematic},
    {"random_walk", InterpolationMethod::RandomWalk},
};
void choose_interpolation(InterpolationSettings& s, const std::string& m) {
  s.method = lookup_method("interpolate", kInterpolationMethods, m, /*escaped=*/true);
  // A point goes sampling_rate_s after the earlier one of a longer gap: a rate
  // of 0 or below (or NaN) would put it at or before that point. +inf is
  // valid: no gap is longer.
  if (!(s.sampling_rate_s > 0.0)) raise_value_error(msg::kSamplingRateNotPositive);
}
TRAKELO_CONFIG_CLASS(InterpolationConfig, InterpolationSettings, kInterpolationFields,
                     "InterpolationConfig(method=\"linear\", sampling_rate_s=3600.0, max_speed_kmh=300.0, "
                     "step_std_km=0.01, seed=0)\n--\n\n",
                     choose_interpolation, kOpaqueConfig);

// (latitudes, longitudes, timestamps_ms, group); a time that is missing
// stays the missing-time marker.
PyObject* tracks_tuple(Result<InterpolatedTracks>&& r) {
  InterpolatedTracks t = unwrap(std::move(r));
  Ref lat(f64_results_into_arrow(std::move(t.lat)));
  Ref lon(f64_results_into_arrow(std::move(t.lon)));
  Ref ms(i64_results_into_arrow(seconds_to_ms(t.t, std::numeric_limits<std::int64_t>::min())));
  Ref group(numpy_from_vector(std::move(t.group)));
  return check(PyTuple_Pack(4, lat.get(), lon.get(), ms.get(), group.get()));
}

TRAKELO_FUNCTION(interpolate_trajectory_indexed,
                 "interpolate_trajectory_indexed(latitudes, longitudes, timestamps_ms, sorted_indices, ends, config)"
                 "\n--\n\n") {
  return tracks_tuple(
      run_indexed_frame(bind(args, nargs, kwnames), InterpolationConfig_config, interpolate_trajectory_indexed_impl));
}

TRAKELO_FUNCTION(interpolate_trajectory_presorted,
                 "interpolate_trajectory_presorted(latitudes, longitudes, timestamps_ms, ends, config)\n--\n\n") {
  return tracks_tuple(run_presorted_timed_frame(bind(args, nargs, kwnames), InterpolationConfig_config,
                                                interpolate_trajectory_presorted_impl));
}

}  // namespace
}  // namespace trakelo::py
