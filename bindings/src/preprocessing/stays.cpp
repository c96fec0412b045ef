// Stay-location detection functions.
#include "preprocessing/stays.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "layout/trajectory_args.h"
#include "layout/per_row_args.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/numpy_bridge.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

// Reads the five stay parameters from consecutive arguments starting at first. The presorted
// function passes 4, after latitudes, longitudes, timestamps_s and ranges. The indexed one passes
// 5, because sorted_indices and ends take two places where ranges took one.
template <int N>
StayParams stay_params(const Args<N>& a, int first) {
  StayParams p;
  p.stop_radius_km = arg_f64(a[first], "stop_radius_km");
  p.minutes_for_a_stop = arg_f64(a[first + 1], "minutes_for_a_stop");
  p.no_data_for_minutes = arg_f64(a[first + 2], "no_data_for_minutes");
  p.min_speed_kmh = arg_f64(a[first + 3], "min_speed_kmh");
  p.include_last = arg_bool(a[first + 4], "include_last");
  return p;
}

// Converts the stay start and end times from seconds to Int64 milliseconds for the indexed result.
std::vector<std::int64_t> to_ms(const std::vector<double>& s) { return seconds_to_ms(s, 0); }

// Returns (lat, lon, start, end, owner). start and end are Int64 milliseconds when milliseconds is
// set, otherwise Float64 seconds. owner becomes a NumPy array.
PyObject* stays_tuple(FlatStops&& f, bool milliseconds) {
  std::vector<std::int64_t> start_ms, end_ms;
  // The millisecond copies are made before any move; f.start and f.end are only moved in the
  // seconds branch, so the conversion reads intact vectors.
  if (milliseconds) {
    start_ms = to_ms(f.start);
    end_ms = to_ms(f.end);
  }
  Ref start(milliseconds ? i64_results_into_arrow(std::move(start_ms)) : f64_results_into_arrow(std::move(f.start)));
  Ref end(milliseconds ? i64_results_into_arrow(std::move(end_ms)) : f64_results_into_arrow(std::move(f.end)));
  return tuple_of(Ref(f64_results_into_arrow(std::move(f.lat))), Ref(f64_results_into_arrow(std::move(f.lon))),
                  std::move(start), std::move(end), Ref(numpy_from_vector(std::move(f.owner))));
}

TRAKELO_FUNCTION(detect_stay_locations_batch_presorted,
                 "detect_stay_locations_batch_presorted(latitudes, longitudes, timestamps_s, ranges, "
                 "stop_radius_km, minutes_for_a_stop, no_data_for_minutes, min_speed_kmh, include_last)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  auto [lat, lon, ts] = import_arrays<3>(a);
  std::vector<Range> ranges = convert_ranges(a[3]);
  const StayParams p = stay_params(a, 4);
  // The columns are prepared against the ranges while the lock is held; only the detection and
  // flattening run without it.
  PresortedColumns c = prepare_presorted(*lat, *lon, *ts, ranges, false);
  FlatStops f = allow_threads([&] {
    return flatten_stops(detect_stay_locations_batch_impl(c.latitudes, c.longitudes, c.times, ranges, p));
  });
  // Presorted input carries seconds, so start and end stay Float64 seconds.
  return stays_tuple(std::move(f), false);
}

TRAKELO_FUNCTION(detect_stay_locations_batch_indexed,
                 "detect_stay_locations_batch_indexed(latitudes, longitudes, timestamps_ms, sorted_indices, ends, "
                 "stop_radius_km, minutes_for_a_stop, no_data_for_minutes, min_speed_kmh, include_last)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  auto [lat, lon, ts, idx, ends] = import_arrays<5>(a);
  const StayParams p = stay_params(a, 5);
  // The helper prepares millisecond-indexed coordinates and runs detection and flattening through
  // the lambda.
  FlatStops f = run_indexed_timed_coordinate_arrow_ms(*lat, *lon, *ts, *idx, *ends, [&](const IndexedCoordinates& in) {
    return flatten_stops(detect_stay_locations_batch_indexed_impl(indexed_input(in), p));
  });
  // Indexed input uses millisecond timestamps, so start and end are returned as Int64
  // milliseconds.
  return stays_tuple(std::move(f), true);
}

}  // namespace
}  // namespace trakelo::py
