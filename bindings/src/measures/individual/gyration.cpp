// radius_of_gyration_*, k_radius_of_gyration_*.
#include "measures/individual/gyration.h"

#include "layout/trajectory_args.h"
#include "layout/validate.h"
#include "layout/coordinate_args.h"
#include "utils/sequence_args.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/numpy_bridge.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

// Returns a pair: the radii as an Arrow array and has_points as a NumPy bool array built from one
// byte per entry.
PyObject* gyration_tuple(GyrationResult&& r) {
  return tuple_of(Ref(f64_results_into_arrow(std::move(r.radii))),
                  Ref(numpy_bool_from_bytes(std::move(r.has_points))));
}

TRAKELO_FUNCTION(radius_of_gyration_indexed, "radius_of_gyration_indexed(latitudes, longitudes, indices, ends)\n--\n\n") {
  // The indexed layout hands the kernel the valid-row mask; the presorted variant below passes no
  // mask.
  return gyration_tuple(run_indexed_coordinates(bind(args, nargs, kwnames), [&](const IndexedCoordinateViews& in) {
    return radius_of_gyration_indexed_impl(in.latitudes, in.longitudes, in.indices, in.ends, in.mask());
  }));
}

// Only latitudes, longitudes and ends are bound here, since the presorted layout has no indices
// column.
TRAKELO_FUNCTION(radius_of_gyration_presorted, "radius_of_gyration_presorted(latitudes, longitudes, ends)\n--\n\n") {
  return gyration_tuple(run_presorted_coordinates(bind(args, nargs, kwnames), [&](const IndexedCoordinates& in) {
    return radius_of_gyration_presorted_impl(in.latitudes, in.longitudes, in.ends);
  }));
}

TRAKELO_FUNCTION(k_radius_of_gyration_km, "k_radius_of_gyration_km(coords, visit_counts, k)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  // coords is a Python sequence of coordinate pairs and visit_counts a sequence of unsigned
  // counts, both converted to vectors before the kernel runs.
  const auto coords = sequence_f64_pairs(a[0], "coords");
  const auto counts = sequence_u64(a[1], "visit_counts");
  // k must fit an unsigned 64-bit value; an error result from the kernel is raised through unwrap.
  const std::uint64_t k = arg_u64(a[2], "k");
  // One list: computed on the calling thread with the lock kept.
  return check(PyFloat_FromDouble(unwrap(k_radius_of_gyration_km(coords, counts, k))));
}

TRAKELO_FUNCTION(k_radius_of_gyration_indexed,
                 "k_radius_of_gyration_indexed(latitudes, longitudes, timestamps_ms, indices, ends, k)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  // Five arrays are bound: coordinates, millisecond timestamps, indices and ends, with k following
  // at position 5.
  auto [lat, lon, ts, idx, ends] = import_arrays<5>(a);
  const std::uint64_t k = arg_u64(a[5], "k");
  // The timed adapter turns the millisecond column into in.times before calling the kernel with
  // the valid-row mask.
  auto result = run_indexed_timed_coordinate_arrow_ms(*lat, *lon, *ts, *idx, *ends, [&](const IndexedCoordinates& in) {
    return k_radius_of_gyration_indexed_impl(in.latitudes, in.longitudes, in.times, in.indices, in.ends, in.mask(),
                                             k);
  });
  return f64_results_into_arrow(unwrap(std::move(result)));
}

TRAKELO_FUNCTION(k_radius_of_gyration_presorted,
                 "k_radius_of_gyration_presorted(latitudes, longitudes, timestamps_ms, ends, k)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  auto [lat_a, lon_a, ts_a, ends_a] = import_arrays<4>(a);
  const std::uint64_t k = arg_u64(a[4], "k");
  // Unlike the indexed variant, these columns go through the non-nullable checks and no valid-row
  // mask is built.
  const ColumnView& lat = as_f64_array(*lat_a, "latitudes");
  const ColumnView& lon = as_f64_array(*lon_a, "longitudes");
  const ColumnView& ts = as_i64_array(*ts_a, "timestamps_ms");
  // Latitude is compared with longitude first, so that message wins when both lengths differ.
  if (lat.size() != lon.size()) raise_value_error(msg::kLatLonLength);
  if (ts.size() != lat.size()) raise_value_error(msg::kTimeLength);
  // Timestamps become an owned vector of seconds before the lock is released, while the
  // coordinates are read through f64_values from arrays held in lat_a and lon_a until return.
  const std::vector<double> seconds = ms_to_seconds(values_of<std::int64_t>(ts));
  const std::vector<std::size_t> ends = as_slice(*ends_a);
  // Ends are checked against the row count with the lock held, so a bad layout raises before any
  // work starts.
  raise_if_error(validate_ends(lat.size(), ends));
  auto result = allow_threads(
      [&] { return k_radius_of_gyration_from_ends_impl(f64_values(lat), f64_values(lon), seconds, ends, k); });
  return f64_results_into_arrow(unwrap(std::move(result)));
}

}  // namespace
}  // namespace trakelo::py
