// FilterConfig and the speed/loop filter functions.
#include "preprocessing/filter.h"

#include <algorithm>
#include <cstddef>

#include "layout/trajectory_args.h"
#include "layout/per_row_args.h"
#include "layout/validate.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/py_helpers.h"
#include "utils/sequence_args.h"

namespace trakelo::py {

namespace {

struct PyFilterConfig {
  PyObject_HEAD
  FilterSettings s;
};

#define FILTER_FIELD(NAME, KIND) \
  ConfigField { #NAME, FieldKind::KIND, offsetof(PyFilterConfig, s) + offsetof(FilterSettings, NAME) }

const ConfigField kFilterFields[] = {
    FILTER_FIELD(max_speed_kmh, F64), FILTER_FIELD(include_loops, Bool), FILTER_FIELD(speed_kmh, F64),
    FILTER_FIELD(max_loop, U64), FILTER_FIELD(ratio_max, F64),
};
#undef FILTER_FIELD

PyObject* filter_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  try {
    static const char* const names[] = {"max_speed_kmh", "include_loops", "speed_kmh", "max_loop", "ratio_max"};
    PyObject* v[5];
    bind_init_arguments("FilterConfig", args, kwargs, names, 5, v);
    Ref self(alloc_config(type));
    reinterpret_cast<PyFilterConfig*>(self.get())->s = FilterSettings{};
    for (int i = 0; i < 5; ++i)
      if (v[i]) config_field_store(self.get(), kFilterFields[i], v[i], names[i]);
    return self.release();
  } catch (...) {
    translate_current_exception();
    return nullptr;
  }
}

PyTypeObject* filter_config_type() {
  static PyTypeObject* type = make_config_type(
      "trakelo._core.FilterConfig",
      "FilterConfig(max_speed_kmh=500.0, include_loops=False, speed_kmh=5.0, max_loop=6, ratio_max=0.25)\n--\n\n",
      sizeof(PyFilterConfig), filter_config_new, kFilterFields);
  return type;
}

TRAKELO_CLASS(FilterConfig, filter_config_type);

FilterSettings borrow_filter_config(PyObject* obj) {
  PyTypeObject* type = filter_config_type();
  if (!type) throw_error_already_set();
  check_config(obj, type, "FilterConfig");
  return reinterpret_cast<PyFilterConfig*>(obj)->s;
}

TRAKELO_FUNCTION(filter_trajectory, "filter_trajectory(latitudes, longitudes, timestamps_s, ranges, config)\n--\n\n") {
  static const char* const names[] = {"latitudes", "longitudes", "timestamps_s", "ranges", "config"};
  auto a = bind("filter_trajectory", args, nargs, kwnames, names, 5);
  std::vector<double> lat = sequence_f64(a[0], "latitudes");
  std::vector<double> lon = sequence_f64(a[1], "longitudes");
  std::vector<double> ts = sequence_f64(a[2], "timestamps_s");
  std::vector<Range> ranges = convert_ranges(a[3]);
  const FilterSettings s = borrow_filter_config(a[4]);
  raise_if_error(validate_disjoint_ranges(std::min({lat.size(), lon.size(), ts.size()}), ranges));
  // The lock stays held; the pairs still run on the pool.
  std::vector<std::uint8_t> keep = filter_trajectory_impl(lat.size(), lat, lon, ts, ranges, s);
  Ref list(check(PyList_New(static_cast<Py_ssize_t>(keep.size()))));
  for (std::size_t i = 0; i < keep.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), PyBool_FromLong(keep[i]));
  return list.release();
}

TRAKELO_FUNCTION(filter_trajectory_presorted, "filter_trajectory_presorted(latitudes, longitudes, timestamps_s, ranges, config)\n--\n\n") {
  static const char* const names[] = {"latitudes", "longitudes", "timestamps_s", "ranges", "config"};
  auto a = bind("filter_trajectory_presorted", args, nargs, kwnames, names, 5);
  Array lat = import_array(a[0]);
  Array lon = import_array(a[1]);
  Array ts = import_array(a[2]);
  std::vector<Range> ranges = convert_ranges(a[3]);
  const FilterSettings s = borrow_filter_config(a[4]);
  PresortedColumns c = prepare_presorted(*lat, *lon, *ts, ranges, true);
  auto keep = allow_threads(
      [&] { return filter_trajectory_impl(c.n, c.latitudes, c.longitudes, c.times, ranges, s); });
  return bool_results_into_arrow(keep);
}

TRAKELO_FUNCTION(filter_trajectory_indexed,
                 "filter_trajectory_indexed(latitudes, longitudes, timestamps_ms, sorted_indices, ends, config)\n"
                 "--\n\n") {
  static const char* const names[] = {"latitudes", "longitudes", "timestamps_ms", "sorted_indices", "ends", "config"};
  auto a = bind("filter_trajectory_indexed", args, nargs, kwnames, names, 6);
  Array lat = import_array(a[0]);
  Array lon = import_array(a[1]);
  Array ts = import_array(a[2]);
  Array idx = import_array(a[3]);
  Array ends = import_array(a[4]);
  const FilterSettings s = borrow_filter_config(a[5]);
  auto keep = run_indexed_timed_coordinate_arrow_ms(
      *lat, *lon, *ts, *idx, *ends, [&](const IndexedCoordinates& in) {
        return filter_trajectory_indexed_impl(indexed_input(in), s);
      });
  return bool_results_into_arrow(keep);
}

}  // namespace
}  // namespace trakelo::py
