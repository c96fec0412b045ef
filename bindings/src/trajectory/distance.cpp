// DistanceConfig and trajectory_distance.
#include "trajectory/distance.h"

#include "layout/trajectory_args.h"
#include "trajectory/py_messages.h"
#include "utils/binder.h"
#include "utils/config_class.h"
#include "utils/py_helpers.h"

namespace trakelo::py {
namespace {

struct DistanceSettings {
  // The default of 0.1 km matches the signature in the docstring.
  double epsilon_km = 0.1;
};

// epsilon_km is the one stored field, read as a 64-bit float.
const ConfigField kDistanceFields[] = {
    TRAKELO_CONFIG_FIELD(DistanceSettings, epsilon_km, F64),
};

// The method is kept as given and matched when a distance is computed.
TRAKELO_CONFIG_CLASS(DistanceConfig, DistanceSettings, kDistanceFields,
                     "DistanceConfig(method=\"dtw\", epsilon_km=0.1)\n--\n\n", nullptr, kKeptMethodConfig);

// Maps the method text in the config to the kernel's enum. Names outside this table go through
// lookup_method's handling.
const MethodName<DistanceMethod> kDistanceMethods[] = {
    {"dtw", DistanceMethod::Dtw},
    {"lcss", DistanceMethod::Lcss},
    {"frechet", DistanceMethod::Frechet},
    {"hausdorff", DistanceMethod::Hausdorff},
};

// Computes one distance between two trajectories. The method is resolved from the config before
// any column is read, and the kernel runs without the lock.
TRAKELO_FUNCTION(trajectory_distance,
                 "trajectory_distance(latitudes_a, longitudes_a, latitudes_b, longitudes_b, config)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  auto [lat_a, lon_a, lat_b, lon_b] = import_arrays<4>(a);
  const std::string method_text = DistanceConfig_config.method_text(a[4]);
  const DistanceSettings s = DistanceConfig_config.borrow(a[4]);
  const DistanceMethod method = lookup_method("distance", kDistanceMethods, method_text, /*escaped=*/true);
  const auto la = f64_values(as_f64_array(*lat_a, "latitudes_a"));
  const auto oa = f64_values(as_f64_array(*lon_a, "longitudes_a"));
  const auto lb = f64_values(as_f64_array(*lat_b, "latitudes_b"));
  const auto ob = f64_values(as_f64_array(*lon_b, "longitudes_b"));
  // Each trajectory's latitudes and longitudes must agree in length. The two trajectories may
  // differ in length from each other.
  if (la.size() != oa.size() || lb.size() != ob.size()) raise_value_error(msg::kLatLonLength);
  // epsilon_km is passed for every method. A kernel error is raised through unwrap.
  const double d = unwrap(allow_threads([&] { return trajectory_distance_impl(method, la, oa, lb, ob, s.epsilon_km); }));
  return check(PyFloat_FromDouble(d));
}

}  // namespace
}  // namespace trakelo::py
