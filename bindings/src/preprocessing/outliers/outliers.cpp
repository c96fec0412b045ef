// OutlierConfig and the outlier keep-mask functions.
#include "preprocessing/outliers/outliers.h"

#include <cstddef>
#include <cstring>

#include "layout/trajectory_args.h"
#include "layout/per_row_args.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

struct PyOutlierConfig {
  PyObject_HEAD
  OutlierSettings s;
};

#define OUTLIER_FIELD(NAME, KIND) \
  ConfigField { #NAME, FieldKind::KIND, offsetof(PyOutlierConfig, s) + offsetof(OutlierSettings, NAME) }

const ConfigField kOutlierFields[] = {
    OUTLIER_FIELD(window_size, U64),
    OUTLIER_FIELD(n_sigma, F64),
    OUTLIER_FIELD(max_speed_kmh, F64),
    OUTLIER_FIELD(min_seg_size, U64),
};
#undef OUTLIER_FIELD

OutlierMethod outlier_method(const std::string& name) {
  if (name == "hampel") return OutlierMethod::Hampel;
  if (name == "greedy") return OutlierMethod::Greedy;
  if (name == "smart_greedy") return OutlierMethod::SmartGreedy;
  if (name == "zheng") return OutlierMethod::Zheng;
  raise_unknown_method("outlier", name);
}

PyObject* outlier_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  try {
    static const char* const names[] = {"method", "window_size", "n_sigma", "max_speed_kmh", "min_seg_size"};
    PyObject* v[5];
    bind_init_arguments("OutlierConfig", args, kwargs, names, 5, v);
    const std::string method = v[0] ? arg_str(v[0], "method") : std::string("hampel");
    Ref self(alloc_config(type));
    auto* obj = reinterpret_cast<PyOutlierConfig*>(self.get());
    obj->s = OutlierSettings{};
    for (int i = 1; i < 5; ++i)
      if (v[i]) config_field_store(self.get(), kOutlierFields[i - 1], v[i], names[i]);
    obj->s.method = outlier_method(method);
    return self.release();
  } catch (...) {
    translate_current_exception();
    return nullptr;
  }
}

PyTypeObject* outlier_config_type() {
  static PyTypeObject* type = make_config_type(
      "trakelo._core.OutlierConfig",
      "OutlierConfig(method=\"hampel\", window_size=5, n_sigma=3.0, max_speed_kmh=100.0, min_seg_size=1)\n--\n\n",
      sizeof(PyOutlierConfig), outlier_config_new, kOutlierFields);
  return type;
}

TRAKELO_CLASS(OutlierConfig, outlier_config_type);

OutlierSettings borrow_outlier_config(PyObject* obj) {
  PyTypeObject* type = outlier_config_type();
  if (!type) throw_error_already_set();
  check_config(obj, type, "OutlierConfig");
  return reinterpret_cast<PyOutlierConfig*>(obj)->s;
}

TRAKELO_FUNCTION(outlier_trajectory_presorted, "outlier_trajectory_presorted(latitudes, longitudes, timestamps_s, ranges, config)\n--\n\n") {
  static const char* const names[] = {"latitudes", "longitudes", "timestamps_s", "ranges", "config"};
  auto a = bind("outlier_trajectory_presorted", args, nargs, kwnames, names, 5);
  Array lat = import_array(a[0]);
  Array lon = import_array(a[1]);
  Array ts = import_array(a[2]);
  std::vector<Range> ranges = convert_ranges(a[3]);
  const OutlierSettings s = borrow_outlier_config(a[4]);
  PresortedColumns c = prepare_presorted(*lat, *lon, *ts, ranges, true);
  auto keep = allow_threads(
      [&] { return outlier_trajectory_impl(c.n, c.latitudes, c.longitudes, c.times, ranges, s); });
  return bool_results_into_arrow(keep);
}

TRAKELO_FUNCTION(outlier_trajectory_indexed,
                 "outlier_trajectory_indexed(latitudes, longitudes, timestamps_ms, sorted_indices, ends, config)\n"
                 "--\n\n") {
  static const char* const names[] = {"latitudes", "longitudes", "timestamps_ms", "sorted_indices", "ends", "config"};
  auto a = bind("outlier_trajectory_indexed", args, nargs, kwnames, names, 6);
  Array lat = import_array(a[0]);
  Array lon = import_array(a[1]);
  Array ts = import_array(a[2]);
  Array idx = import_array(a[3]);
  Array ends = import_array(a[4]);
  const OutlierSettings s = borrow_outlier_config(a[5]);
  auto keep = run_indexed_timed_coordinate_arrow_ms(
      *lat, *lon, *ts, *idx, *ends, [&](const IndexedCoordinates& in) {
        return outlier_trajectory_indexed_impl(indexed_input(in), s);
      });
  return bool_results_into_arrow(keep);
}

}  // namespace
}  // namespace trakelo::py
