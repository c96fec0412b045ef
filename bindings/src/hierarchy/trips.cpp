// trips_from_timeline, tours_from_trips.
#include "hierarchy/trips.h"

#include <initializer_list>

#include "layout/trajectory_args.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/numpy_bridge.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

// (user codes, the Int64 columns in order, NumPy offsets, Int64 ids), built in
// this order; a failure releases what is already built.
PyObject* grouped_ids_tuple(std::vector<std::uint32_t>&& users,
                            std::initializer_list<std::vector<std::int64_t>*> columns,
                            std::vector<std::uint64_t>&& offsets, std::vector<std::int64_t>&& ids) {
  // Slots are the user codes, one per column, the offsets and the ids, hence columns.size() + 3;
  // trips_from_timeline passes four columns and so gets a tuple of 7.
  Ref tuple(check(PyTuple_New(static_cast<Py_ssize_t>(columns.size() + 3))));
  Py_ssize_t i = 0;
  // PyTuple_SET_ITEM steals the reference, so each object belongs to the tuple as soon as it is
  // placed; if check raises, the Ref drops the partly filled tuple, whose unfilled slots are still
  // null, and with it every object already placed.
  auto put = [&](PyObject* o) { PyTuple_SET_ITEM(tuple.get(), i++, check(o)); };
  put(u32_results_into_arrow(std::move(users)));
  // The columns are moved out of the caller's output struct, so their vectors are left moved-from
  // after this call.
  for (std::vector<std::int64_t>* c : columns) put(i64_results_into_arrow(std::move(*c)));
  put(numpy_from_vector(std::move(offsets)));
  put(i64_results_into_arrow(std::move(ids)));
  // Ownership of the finished tuple passes to the caller.
  return tuple.release();
}

TRAKELO_FUNCTION(trips_from_timeline,
                 "trips_from_timeline(uid_codes, kind_codes, activity, staypoint_ids, tripleg_ids, started_at_us, "
                 "finished_at_us)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  auto arrays = import_arrays<7>(a);
  auto uids = values_of<std::uint32_t>(as_u32_array(*arrays[0], "uid_codes"));
  auto kinds = values_of<std::uint8_t>(as_u8_array(*arrays[1], "kind_codes"));
  const ColumnView& activity_column = as_bool_array(*arrays[2], "activity");
  auto staypoints = values_of<std::int64_t>(as_i64_array(*arrays[3], "staypoint_ids"));
  auto triplegs = values_of<std::int64_t>(as_i64_array(*arrays[4], "tripleg_ids"));
  auto started = values_of<std::int64_t>(as_i64_array(*arrays[5], "started_at_us"));
  auto finished = values_of<std::int64_t>(as_i64_array(*arrays[6], "finished_at_us"));
  // Expanded to one byte per row before the lock is released.
  const std::vector<std::uint8_t> activity = bool_bytes(activity_column);
  // unwrap runs only after allow_threads returns, so any error from the kernel is raised with the
  // lock held again.
  TripTimelineOutput t = unwrap(allow_threads(
      [&] { return trips_from_timeline_impl(uids, kinds, activity, staypoints, triplegs, started, finished); }));
  // Output order: user codes, start and finish times, origin and destination staypoint ids, the
  // offsets as a NumPy array, then the tripleg ids.
  return grouped_ids_tuple(std::move(t.uid_codes),
                           {&t.started_at_us, &t.finished_at_us, &t.origin_staypoint_ids, &t.destination_staypoint_ids},
                           std::move(t.offsets), std::move(t.tripleg_ids));
}

TRAKELO_FUNCTION(tours_from_trips,
                 "tours_from_trips(uid_codes, trip_ids, started_at_us, finished_at_us, origin_location_ids, "
                 "destination_location_ids)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  auto arrays = import_arrays<6>(a);
  auto uids = values_of<std::uint32_t>(as_u32_array(*arrays[0], "uid_codes"));
  auto trip_ids = values_of<std::int64_t>(as_i64_array(*arrays[1], "trip_ids"));
  auto started = values_of<std::int64_t>(as_i64_array(*arrays[2], "started_at_us"));
  auto finished = values_of<std::int64_t>(as_i64_array(*arrays[3], "finished_at_us"));
  auto origins = values_of<std::int64_t>(as_i64_array(*arrays[4], "origin_location_ids"));
  auto destinations = values_of<std::int64_t>(as_i64_array(*arrays[5], "destination_location_ids"));
  ToursOutput t = unwrap(allow_threads(
      [&] { return tours_from_trips_impl(uids, trip_ids, started, finished, origins, destinations); }));
  // Output order: user codes, start and finish times, anchor location ids, the offsets as a NumPy
  // array, then the trip ids.
  return grouped_ids_tuple(std::move(t.uid_codes), {&t.started_at_us, &t.finished_at_us, &t.anchor_location_ids},
                           std::move(t.offsets), std::move(t.trip_ids));
}

}  // namespace
}  // namespace trakelo::py
