// SmoothConfig and the Kalman smoothing twins.
#include "trajectory/smooth.h"

#include "trajectory/py_messages.h"
#include "trajectory/timed_args.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"

namespace trakelo::py {
namespace {

// Fields exposed on SmoothConfig, each read as a float64 into SmoothSettings.
const ConfigField kSmoothFields[] = {
    TRAKELO_CONFIG_FIELD(SmoothSettings, process_noise_std_km, F64),
    TRAKELO_CONFIG_FIELD(SmoothSettings, measurement_noise_std_km, F64),
};
// Exists only so the method name can be checked; nothing here writes a method into SmoothSettings.
enum class SmoothMethod { KalmanCv };
const MethodName<SmoothMethod> kSmoothMethods[] = {{"kalman_cv", SmoothMethod::KalmanCv}};
// One method: it is only checked, nothing is stored.
void choose_smooth(SmoothSettings&, const std::string& m) {
  // The result is discarded: the call only raises for any name other than "kalman_cv".
  lookup_method("smooth", kSmoothMethods, m, /*escaped=*/true);
}
TRAKELO_CONFIG_CLASS(SmoothConfig, SmoothSettings, kSmoothFields,
                     "SmoothConfig(method=\"kalman_cv\", process_noise_std_km=0.05, measurement_noise_std_km=0.1)"
                     "\n--\n\n",
                     choose_smooth, kOpaqueConfig);

// Unwraps the kernel's result, raising if it failed, and returns (latitudes, longitudes) as Arrow
// float64 results; unlike interpolation, no times or groups are returned.
PyObject* smoothed_tuple(Result<SmoothedTracks>&& r) {
  SmoothedTracks t = unwrap(std::move(r));
  Ref lat(f64_results_into_arrow(std::move(t.lat)));
  Ref lon(f64_results_into_arrow(std::move(t.lon)));
  return check(PyTuple_Pack(2, lat.get(), lon.get()));
}

// run_indexed_frame binds the columns, sorted_indices and config, then passes the settings
// borrowed from SmoothConfig_config to the kernel.
TRAKELO_FUNCTION(smooth_trajectory_indexed,
                 "smooth_trajectory_indexed(latitudes, longitudes, timestamps_ms, sorted_indices, ends, config)"
                 "\n--\n\n") {
  return smoothed_tuple(
      run_indexed_frame(bind(args, nargs, kwnames), SmoothConfig_config, smooth_trajectory_indexed_impl));
}

// run_presorted_timed_frame imports four columns, borrows the settings from argument 4, and calls
// the kernel without the lock.
TRAKELO_FUNCTION(smooth_trajectory_presorted,
                 "smooth_trajectory_presorted(latitudes, longitudes, timestamps_ms, ends, config)\n--\n\n") {
  return smoothed_tuple(
      run_presorted_timed_frame(bind(args, nargs, kwnames), SmoothConfig_config, smooth_trajectory_presorted_impl));
}

}  // namespace
}  // namespace trakelo::py
