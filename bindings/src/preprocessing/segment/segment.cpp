// SegmentConfig and the segmentation functions.
#include "preprocessing/segment/segment.h"

#include <cstddef>
#include <optional>

#include "layout/trajectory_args.h"
#include "layout/per_row_args.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/config_class.h"
#include "utils/numpy_bridge.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

// Every segmentation parameter is a double, so one macro builds each entry; it is undefined right
// after the table.
#define SEGMENT_FIELD(NAME) TRAKELO_CONFIG_FIELD(SegmentSettings, NAME, F64)

// Ten numeric parameters. The method string is handled separately by choose_segment_method.
const ConfigField kSegmentFields[] = {
    SEGMENT_FIELD(min_angle_deg),  SEGMENT_FIELD(angle_min_speed_kmh),     SEGMENT_FIELD(gap_s),
    SEGMENT_FIELD(speed_min_kmh),  SEGMENT_FIELD(speed_max_kmh),           SEGMENT_FIELD(duration_s),
    SEGMENT_FIELD(stop_radius_km), SEGMENT_FIELD(stop_minutes_for_a_stop), SEGMENT_FIELD(stop_no_data_for_minutes),
    SEGMENT_FIELD(stop_min_speed_kmh),
};
#undef SEGMENT_FIELD

// Accepted method names and the SegmentMethod each selects.
const MethodName<SegmentMethod> kSegmentMethods[] = {
    {"angle_change", SegmentMethod::AngleChange}, {"observation_gap", SegmentMethod::ObservationGap},
    {"speed", SegmentMethod::Speed},              {"stop", SegmentMethod::Stop},
    {"value_change", SegmentMethod::ValueChange},
};

void choose_segment_method(SegmentSettings& s, const std::string& name) {
  // lookup_method resolves the name through kSegmentMethods, labelling any failure as a "segment"
  // method.
  s.method = lookup_method("segment", kSegmentMethods, name);
}

// "..." stands for positive infinity.
TRAKELO_CONFIG_CLASS(SegmentConfig, SegmentSettings, kSegmentFields,
                     "SegmentConfig(method=\"value_change\", min_angle_deg=45.0, angle_min_speed_kmh=0.0, "
                     "gap_s=3600.0, speed_min_kmh=0.0, speed_max_kmh=..., duration_s=300.0, stop_radius_km=0.2, "
                     "stop_minutes_for_a_stop=20.0, stop_no_data_for_minutes=1e12, stop_min_speed_kmh=...)\n--\n\n",
                     choose_segment_method);

// None/absent -> no values; else a contiguous one-dimensional int64 array
// read in place (the caller's argument keeps it alive for the call).
std::optional<std::span<const std::int64_t>> bucket_values(PyObject* obj) {
  // The check covers both an explicit None and the absent optional argument.
  if (is_none(obj)) return std::nullopt;
  // The array must be one-dimensional int64; errors are reported under the name bucket_ids.
  PyArrayObject* arr = borrow_numpy_1d(obj, NPY_INT64, "bucket_ids");
  return numpy_span<std::int64_t>(arr);
}

// Both segmentation functions return their per-row segment ids as a UInt32 Arrow array.
PyObject* ids_result(std::vector<std::uint32_t>&& ids) { return u32_results_into_arrow(std::move(ids)); }

TRAKELO_FUNCTION(segment_trajectory_presorted,
                 "segment_trajectory_presorted(latitudes, longitudes, timestamps_s, ranges, config, "
                 "bucket_ids=None)\n--\n\n") {
  // bucket_ids is optional, so a[5] may be absent.
  auto a = bind(args, nargs, kwnames);
  auto [lat, lon, ts] = import_arrays<3>(a);
  std::vector<Range> ranges = convert_ranges(a[3]);
  // The settings are copied out of the config object before the lock is released.
  const SegmentSettings s = SegmentConfig_config.borrow(a[4]);
  const auto buckets = bucket_values(a[5]);
  // The columns are prepared against the ranges before the bucket check, so column errors are
  // reported first.
  PresortedColumns c = prepare_presorted(*lat, *lon, *ts, ranges, true);
  // Buckets are validated against the ranges only when they are given.
  if (buckets) raise_if_error(validate_presorted_buckets(ranges, buckets->size()));
  auto ids = allow_threads([&] {
    // &*buckets points at the span inside the optional, which stays alive until return. A null
    // pointer tells the kernel that no buckets were given.
    return segment_trajectory_impl(c.n, c.latitudes, c.longitudes, c.times, ranges, buckets ? &*buckets : nullptr,
                                   s);
  });
  return ids_result(std::move(ids));
}

TRAKELO_FUNCTION(segment_trajectory_indexed,
                 "segment_trajectory_indexed(latitudes, longitudes, timestamps_ms, sorted_indices, ends, config, "
                 "bucket_ids=None)\n--\n\n") {
  // The five arrays come first, then config, then the optional bucket_ids at position 6.
  auto a = bind(args, nargs, kwnames);
  auto [lat, lon, ts, idx, ends] = import_arrays<5>(a);
  const SegmentSettings s = SegmentConfig_config.borrow(a[5]);
  const auto buckets = bucket_values(a[6]);
  // Indexed columns are prepared with millisecond timestamps; x is the kernel's view of them and
  // is reused for both the bucket check and the kernel call.
  IndexedCoordinates in = prepare_indexed_timed_coordinate_arrow_ms(*lat, *lon, *ts, *idx, *ends);
  const IndexedInput x = indexed_input(in);
  // The bucket count is checked against the indexed layout only when buckets are given.
  if (buckets) raise_if_error(validate_indexed_buckets(x, buckets->size()));
  // The bucket span and the settings are read by reference inside the lock-free section.
  auto ids = allow_threads(
      [&] { return segment_trajectory_indexed_impl(x, buckets ? &*buckets : nullptr, s); });
  return ids_result(std::move(ids));
}

}  // namespace
}  // namespace trakelo::py
