// trips_from_timeline, tours_from_trips.
#include "hierarchy/trips.h"

#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/numpy_bridge.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

TRAKELO_FUNCTION(trips_from_timeline,
                 "trips_from_timeline(uid_codes, kind_codes, activity, staypoint_ids, tripleg_ids, started_at_us, "
                 "finished_at_us)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  Array arrays[7];
  for (int i = 0; i < 7; ++i) arrays[i] = import_array(a[i]);
  auto uids = values_of<std::uint32_t>(as_u32_array(*arrays[0], "uid_codes"));
  auto kinds = values_of<std::uint8_t>(as_u8_array(*arrays[1], "kind_codes"));
  const ColumnView& activity_column = as_bool_array(*arrays[2], "activity");
  auto staypoints = values_of<std::int64_t>(as_i64_array(*arrays[3], "staypoint_ids"));
  auto triplegs = values_of<std::int64_t>(as_i64_array(*arrays[4], "tripleg_ids"));
  auto started = values_of<std::int64_t>(as_i64_array(*arrays[5], "started_at_us"));
  auto finished = values_of<std::int64_t>(as_i64_array(*arrays[6], "finished_at_us"));
  const std::vector<std::uint8_t> activity = bool_bytes(activity_column);
  TripTimelineOutput trips = unwrap(allow_threads(
      [&] { return trips_from_timeline_impl(uids, kinds, activity, staypoints, triplegs, started, finished); }));
  Ref users(check(u32_results_into_arrow(std::move(trips.uid_codes))));
  Ref starts(check(i64_results_into_arrow(std::move(trips.started_at_us))));
  Ref ends(check(i64_results_into_arrow(std::move(trips.finished_at_us))));
  Ref origins(check(i64_results_into_arrow(std::move(trips.origin_staypoint_ids))));
  Ref destinations(check(i64_results_into_arrow(std::move(trips.destination_staypoint_ids))));
  Ref offsets(check(numpy_from_vector(std::move(trips.offsets))));
  Ref ids(check(i64_results_into_arrow(std::move(trips.tripleg_ids))));
  return PyTuple_Pack(7, users.get(), starts.get(), ends.get(), origins.get(), destinations.get(), offsets.get(),
                      ids.get());
}

TRAKELO_FUNCTION(tours_from_trips,
                 "tours_from_trips(uid_codes, trip_ids, started_at_us, finished_at_us, origin_location_ids, "
                 "destination_location_ids)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  Array arrays[6];
  for (int i = 0; i < 6; ++i) arrays[i] = import_array(a[i]);
  auto uids = values_of<std::uint32_t>(as_u32_array(*arrays[0], "uid_codes"));
  auto trip_ids = values_of<std::int64_t>(as_i64_array(*arrays[1], "trip_ids"));
  auto started = values_of<std::int64_t>(as_i64_array(*arrays[2], "started_at_us"));
  auto finished = values_of<std::int64_t>(as_i64_array(*arrays[3], "finished_at_us"));
  auto origins = values_of<std::int64_t>(as_i64_array(*arrays[4], "origin_location_ids"));
  auto destinations = values_of<std::int64_t>(as_i64_array(*arrays[5], "destination_location_ids"));
  ToursOutput tours = unwrap(allow_threads(
      [&] { return tours_from_trips_impl(uids, trip_ids, started, finished, origins, destinations); }));
  Ref users(check(u32_results_into_arrow(std::move(tours.uid_codes))));
  Ref starts(check(i64_results_into_arrow(std::move(tours.started_at_us))));
  Ref ends(check(i64_results_into_arrow(std::move(tours.finished_at_us))));
  Ref anchors(check(i64_results_into_arrow(std::move(tours.anchor_location_ids))));
  Ref offsets(check(numpy_from_vector(std::move(tours.offsets))));
  Ref ids(check(i64_results_into_arrow(std::move(tours.trip_ids))));
  return PyTuple_Pack(6, users.get(), starts.get(), ends.get(), anchors.get(), offsets.get(), ids.get());
}

}  // namespace
}  // namespace trakelo::py
