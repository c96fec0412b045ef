// SegmentConfig and the segmentation functions.
#include "preprocessing/segment/segment.h"

#include <cstddef>
#include <optional>

#include "layout/trajectory_args.h"
#include "layout/per_row_args.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/numpy_bridge.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

struct PySegmentConfig {
  PyObject_HEAD
  SegmentSettings s;
};

#define SEGMENT_FIELD(NAME) \
  ConfigField { #NAME, FieldKind::F64, offsetof(PySegmentConfig, s) + offsetof(SegmentSettings, NAME) }

const ConfigField kSegmentFields[] = {
    SEGMENT_FIELD(min_angle_deg),  SEGMENT_FIELD(angle_min_speed_kmh),     SEGMENT_FIELD(gap_s),
    SEGMENT_FIELD(speed_min_kmh),  SEGMENT_FIELD(speed_max_kmh),           SEGMENT_FIELD(duration_s),
    SEGMENT_FIELD(stop_radius_km), SEGMENT_FIELD(stop_minutes_for_a_stop), SEGMENT_FIELD(stop_no_data_for_minutes),
    SEGMENT_FIELD(stop_min_speed_kmh),
};
#undef SEGMENT_FIELD

SegmentMethod segment_method(const std::string& name) {
  if (name == "angle_change") return SegmentMethod::AngleChange;
  if (name == "observation_gap") return SegmentMethod::ObservationGap;
  if (name == "speed") return SegmentMethod::Speed;
  if (name == "stop") return SegmentMethod::Stop;
  if (name == "value_change") return SegmentMethod::ValueChange;
  raise_unknown_method("segment", name);
}

PyObject* segment_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  try {
    static const char* const names[] = {"method",         "min_angle_deg",           "angle_min_speed_kmh",
                                        "gap_s",          "speed_min_kmh",           "speed_max_kmh",
                                        "duration_s",     "stop_radius_km",          "stop_minutes_for_a_stop",
                                        "stop_no_data_for_minutes", "stop_min_speed_kmh"};
    PyObject* v[11];
    bind_init_arguments("SegmentConfig", args, kwargs, names, 11, v);
    const std::string method = v[0] ? arg_str(v[0], "method") : std::string("value_change");
    Ref self(alloc_config(type));
    auto* obj = reinterpret_cast<PySegmentConfig*>(self.get());
    obj->s = SegmentSettings{};
    for (int i = 1; i < 11; ++i)
      if (v[i]) config_field_store(self.get(), kSegmentFields[i - 1], v[i], names[i]);
    obj->s.method = segment_method(method);
    return self.release();
  } catch (...) {
    translate_current_exception();
    return nullptr;
  }
}

PyTypeObject* segment_config_type() {
  static PyTypeObject* type = make_config_type(
      "trakelo._core.SegmentConfig",
      "SegmentConfig(method=\"value_change\", min_angle_deg=45.0, angle_min_speed_kmh=0.0, gap_s=3600.0, "
      "speed_min_kmh=0.0, speed_max_kmh=..., duration_s=300.0, stop_radius_km=0.2, stop_minutes_for_a_stop=20.0, "
      "stop_no_data_for_minutes=1e12, stop_min_speed_kmh=...)\n--\n\n",
      sizeof(PySegmentConfig), segment_config_new, kSegmentFields);
  return type;
}

TRAKELO_CLASS(SegmentConfig, segment_config_type);

SegmentSettings borrow_segment_config(PyObject* obj) {
  PyTypeObject* type = segment_config_type();
  if (!type) throw_error_already_set();
  check_config(obj, type, "SegmentConfig");
  return reinterpret_cast<PySegmentConfig*>(obj)->s;
}

// None/absent -> no values; else a contiguous one-dimensional int64 array
// read in place (the caller's argument keeps it alive for the call).
std::optional<std::span<const std::int64_t>> bucket_values(PyObject* obj) {
  if (is_none(obj)) return std::nullopt;
  PyArrayObject* arr = borrow_numpy_1d(obj, NPY_INT64, "bucket_ids");
  return numpy_span<std::int64_t>(arr);
}

PyObject* ids_result(std::vector<std::uint32_t>&& ids) { return u32_results_into_arrow(std::move(ids)); }

TRAKELO_FUNCTION(segment_trajectory_presorted,
                 "segment_trajectory_presorted(latitudes, longitudes, timestamps_s, ranges, config, "
                 "bucket_ids=None)\n--\n\n") {
  static const char* const names[] = {"latitudes", "longitudes", "timestamps_s", "ranges", "config", "bucket_ids"};
  auto a = bind("segment_trajectory_presorted", args, nargs, kwnames, names, 5);
  Array lat = import_array(a[0]);
  Array lon = import_array(a[1]);
  Array ts = import_array(a[2]);
  std::vector<Range> ranges = convert_ranges(a[3]);
  const SegmentSettings s = borrow_segment_config(a[4]);
  const auto buckets = bucket_values(a[5]);
  PresortedColumns c = prepare_presorted(*lat, *lon, *ts, ranges, true);
  if (buckets) raise_if_error(validate_presorted_buckets(ranges, buckets->size()));
  auto ids = allow_threads([&] {
    return segment_trajectory_impl(c.n, c.latitudes, c.longitudes, c.times, ranges, buckets ? &*buckets : nullptr,
                                   s);
  });
  return ids_result(std::move(ids));
}

TRAKELO_FUNCTION(segment_trajectory_indexed,
                 "segment_trajectory_indexed(latitudes, longitudes, timestamps_ms, sorted_indices, ends, config, "
                 "bucket_ids=None)\n--\n\n") {
  static const char* const names[] = {"latitudes", "longitudes", "timestamps_ms", "sorted_indices",
                                      "ends",      "config",     "bucket_ids"};
  auto a = bind("segment_trajectory_indexed", args, nargs, kwnames, names, 6);
  Array lat = import_array(a[0]);
  Array lon = import_array(a[1]);
  Array ts = import_array(a[2]);
  Array idx = import_array(a[3]);
  Array ends = import_array(a[4]);
  const SegmentSettings s = borrow_segment_config(a[5]);
  const auto buckets = bucket_values(a[6]);
  IndexedCoordinates in = prepare_indexed_timed_coordinate_arrow_ms(*lat, *lon, *ts, *idx, *ends);
  const IndexedInput x = indexed_input(in);
  if (buckets) raise_if_error(validate_indexed_buckets(x, buckets->size()));
  auto ids = allow_threads(
      [&] { return segment_trajectory_indexed_impl(x, buckets ? &*buckets : nullptr, s); });
  return ids_result(std::move(ids));
}

}  // namespace
}  // namespace trakelo::py
