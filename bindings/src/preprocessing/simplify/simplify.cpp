// SimplifyConfig and the trajectory simplification keep-mask functions.
#include "preprocessing/simplify/simplify.h"

#include <cstddef>

#include "layout/trajectory_args.h"
#include "layout/per_row_args.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

struct PySimplifyConfig {
  PyObject_HEAD
  SimplifySettings s;
};

#define SIMPLIFY_FIELD(NAME, KIND) \
  ConfigField { #NAME, FieldKind::KIND, offsetof(PySimplifyConfig, s) + offsetof(SimplifySettings, NAME) }

const ConfigField kSimplifyFields[] = {
    SIMPLIFY_FIELD(epsilon_km, F64),
    SIMPLIFY_FIELD(min_distance_km, F64),
    SIMPLIFY_FIELD(min_time_delta_s, F64),
};
#undef SIMPLIFY_FIELD

SimplifyMethod simplify_method(const std::string& name) {
  if (name == "douglas_peucker") return SimplifyMethod::DouglasPeucker;
  if (name == "top_down_time_ratio") return SimplifyMethod::TopDownTimeRatio;
  if (name == "min_distance") return SimplifyMethod::MinDistance;
  if (name == "min_time_delta") return SimplifyMethod::MinTimeDelta;
  if (name == "max_distance") return SimplifyMethod::MaxDistance;
  if (name == "chan_chin") return SimplifyMethod::ChanChin;
  if (name == "imai_iri") return SimplifyMethod::ImaiIri;
  raise_unknown_method("simplify", name);
}

PyObject* simplify_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  try {
    static const char* const names[] = {"method", "epsilon_km", "min_distance_km", "min_time_delta_s"};
    PyObject* v[4];
    bind_init_arguments("SimplifyConfig", args, kwargs, names, 4, v);
    const std::string method = v[0] ? arg_str(v[0], "method") : std::string("douglas_peucker");
    Ref self(alloc_config(type));
    auto* obj = reinterpret_cast<PySimplifyConfig*>(self.get());
    obj->s = SimplifySettings{};
    for (int i = 1; i < 4; ++i)
      if (v[i]) config_field_store(self.get(), kSimplifyFields[i - 1], v[i], names[i]);
    // The name is checked only after every number converted.
    obj->s.method = simplify_method(method);
    return self.release();
  } catch (...) {
    translate_current_exception();
    return nullptr;
  }
}

PyTypeObject* simplify_config_type() {
  static PyTypeObject* type = make_config_type(
      "trakelo._core.SimplifyConfig",
      "SimplifyConfig(method=\"douglas_peucker\", epsilon_km=0.001, min_distance_km=0.01, min_time_delta_s=60.0)\n"
      "--\n\n",
      sizeof(PySimplifyConfig), simplify_config_new, kSimplifyFields);
  return type;
}

TRAKELO_CLASS(SimplifyConfig, simplify_config_type);

SimplifySettings borrow_simplify_config(PyObject* obj) {
  PyTypeObject* type = simplify_config_type();
  if (!type) throw_error_already_set();
  check_config(obj, type, "SimplifyConfig");
  return reinterpret_cast<PySimplifyConfig*>(obj)->s;
}

TRAKELO_FUNCTION(simplify_trajectory_presorted, "simplify_trajectory_presorted(latitudes, longitudes, timestamps_s, ranges, config)\n--\n\n") {
  static const char* const names[] = {"latitudes", "longitudes", "timestamps_s", "ranges", "config"};
  auto a = bind("simplify_trajectory_presorted", args, nargs, kwnames, names, 5);
  Array lat = import_array(a[0]);
  Array lon = import_array(a[1]);
  Array ts = import_array(a[2]);
  std::vector<Range> ranges = convert_ranges(a[3]);
  const SimplifySettings s = borrow_simplify_config(a[4]);
  PresortedColumns c = prepare_presorted(*lat, *lon, *ts, ranges, true);
  auto keep = allow_threads(
      [&] { return simplify_trajectory_impl(c.n, c.latitudes, c.longitudes, c.times, ranges, s); });
  return bool_results_into_arrow(keep);
}

TRAKELO_FUNCTION(simplify_trajectory_indexed,
                 "simplify_trajectory_indexed(latitudes, longitudes, timestamps_ms, sorted_indices, ends, config)\n"
                 "--\n\n") {
  static const char* const names[] = {"latitudes", "longitudes", "timestamps_ms", "sorted_indices", "ends", "config"};
  auto a = bind("simplify_trajectory_indexed", args, nargs, kwnames, names, 6);
  Array lat = import_array(a[0]);
  Array lon = import_array(a[1]);
  Array ts = import_array(a[2]);
  Array idx = import_array(a[3]);
  Array ends = import_array(a[4]);
  const SimplifySettings s = borrow_simplify_config(a[5]);
  auto keep = run_indexed_timed_coordinate_arrow_ms(*lat, *lon, *ts, *idx, *ends, [&](const IndexedCoordinates& in) {
    return simplify_trajectory_indexed_impl(indexed_input(in), s);
  });
  return bool_results_into_arrow(keep);
}

}  // namespace
}  // namespace trakelo::py
