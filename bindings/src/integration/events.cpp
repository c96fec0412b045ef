// nearest_event_within_window: NumPy columns read in place.
#include "integration/events.h"

#include "utils/binder.h"
#include "utils/numpy_bridge.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

TRAKELO_FUNCTION(nearest_event_within_window,
                 "nearest_event_within_window(query_lat, query_lng, query_time_ms, ref_lat, ref_lng, "
                 "ref_time_sorted_ms, ref_original_index, window_ms)\n--\n\n"
                 "Batch binding for `nearest_event_within_window`: for each trajectory\n"
                 "point, finds the nearest (Haversine) reference event whose timestamp\n"
                 "lies within `[time - window_seconds, time + window_seconds]`. The\n"
                 "Python wrapper is responsible for sorting `ref_*` by time ascending and\n"
                 "supplying `ref_original_index` (the pre-sort row position) so it can\n"
                 "gather id/category columns after the fact.") {
  auto a = bind(args, nargs, kwnames);
  // Expected NumPy dtypes of the seven array arguments by position: float64 coordinates, int64
  // times and int64 original row positions.
  static constexpr int kTypes[7] = {NPY_FLOAT64, NPY_FLOAT64, NPY_INT64, NPY_FLOAT64,
                                    NPY_FLOAT64, NPY_INT64,   NPY_INT64};
  PyArrayObject* arrays[7];
  // Each argument is taken as a one-dimensional array of the listed dtype and reported under its
  // binder name if refused; the data is read in place, not copied.
  for (int i = 0; i < 7; ++i) arrays[i] = borrow_numpy_1d(a[i], kTypes[i], a.name(i));
  // The eighth argument is a plain integer, not an array.
  const std::int64_t window_ms = arg_i64(a[7], "window_ms");
  auto query_lat = numpy_span<double>(arrays[0]);
  auto query_lng = numpy_span<double>(arrays[1]);
  auto query_time = numpy_span<std::int64_t>(arrays[2]);
  auto ref_lat = numpy_span<double>(arrays[3]);
  auto ref_lng = numpy_span<double>(arrays[4]);
  auto ref_time = numpy_span<std::int64_t>(arrays[5]);
  auto ref_index = numpy_span<std::int64_t>(arrays[6]);
  // The spans point into the borrowed NumPy buffers, so the search reads the caller's arrays
  // directly with the lock released.
  EventMatches found = unwrap(allow_threads([&] {
    return nearest_event_within_window(query_lat, query_lng, query_time, ref_lat, ref_lng, ref_time, ref_index,
                                       window_ms);
  }));
  // Both result vectors become NumPy arrays; the first Ref drops its array if building the second
  // one fails.
  Ref matches(check(numpy_from_vector(std::move(found.matches))));
  Ref distances(check(numpy_from_vector(std::move(found.distances_m))));
  return PyTuple_Pack(2, matches.get(), distances.get());
}

}  // namespace
}  // namespace trakelo::py
