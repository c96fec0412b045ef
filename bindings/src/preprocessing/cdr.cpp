// cdr_approx_travel_minutes, cdr_visitation_stays, cdr_trip_indices.
#include "preprocessing/cdr.h"

#include <cmath>

#include "preprocessing/py_messages.h"
#include "utils/binder.h"
#include "utils/py_helpers.h"
#include "utils/sequence_args.h"

namespace trakelo::py {

namespace {

// Builds a list of v.size() items, each made by make and passed through check. PyList_SET_ITEM
// steals each new reference, and the Ref owns the list until release.
template <class T, class F>
Ref list_of(const std::vector<T>& v, F&& make) {
  Ref out(check(PyList_New(static_cast<Py_ssize_t>(v.size()))));
  for (std::size_t i = 0; i < v.size(); ++i) PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), check(make(v[i])));
  return out;
}

// Item factories for list_of: uint64 to Python int, double to Python float.
PyObject* py_u64(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* py_f64(double v) { return PyFloat_FromDouble(v); }

// The four coordinate sequences must all have the length m of origin_lats. Speed must be finite
// and above zero. Circuity must be finite and at least zero.
TRAKELO_FUNCTION(cdr_approx_travel_minutes,
                 "cdr_approx_travel_minutes(origin_lats, origin_lons, destination_lats, destination_lons, "
                 "avg_speed_kmh, circuity)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  const std::vector<double> olat = sequence_f64(a[0], "origin_lats");
  const std::vector<double> olon = sequence_f64(a[1], "origin_lons");
  const std::vector<double> dlat = sequence_f64(a[2], "destination_lats");
  const std::vector<double> dlon = sequence_f64(a[3], "destination_lons");
  const double speed = arg_f64(a[4], "avg_speed_kmh");
  const double circuity = arg_f64(a[5], "circuity");
  const std::size_t m = olat.size();
  if (olon.size() != m || dlat.size() != m || dlon.size() != m) raise_value_error(msg::kOdCoordinateLength);
  // Written as !(speed > 0.0) so a NaN speed also fails, since NaN > 0.0 is false. NaN circuity
  // fails through isfinite.
  if (!(speed > 0.0) || !std::isfinite(speed)) raise_value_error(msg::kAvgSpeedPositive);
  if (circuity < 0.0 || !std::isfinite(circuity)) raise_value_error(msg::kCircuityNonNegative);
  // The lock stays held: the caller waits while the pool computes.
  const std::vector<double> minutes = cdr_approx_travel_minutes_impl(olat, olon, dlat, dlon, speed, circuity);
  return list_of(minutes, py_f64).release();
}

TRAKELO_FUNCTION(cdr_visitation_stays,
                 "cdr_visitation_stays(venue_codes, timestamps_s, ends)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  const std::vector<std::int64_t> codes =
      sequence_map(a[0], "venue_codes", [](PyObject* o) { return arg_i64(o, "venue_codes"); });
  const std::vector<double> times = sequence_f64(a[1], "timestamps_s");
  Array ends = import_array(a[2]);
  // The ends array is split against codes.size() before the times length is compared, so a bad
  // ends array is reported first.
  const std::vector<Range> groups = ranges_from_ends(*ends, codes.size());
  if (times.size() != codes.size()) raise_value_error(msg::kVenueTimesLength);
  const CdrStays stays = cdr_visitation_stays_impl(codes, times, groups);
  Ref starts = list_of(stays.start_rows, py_u64);
  Ref end_rows = list_of(stays.end_rows, py_u64);
  Ref end_times = list_of(stays.end_times, py_f64);
  // Any nonzero flag becomes True.
  Ref flags = list_of(stays.has_end_time, [](std::uint8_t f) { return PyBool_FromLong(f); });
  return PyTuple_Pack(4, starts.get(), end_rows.get(), end_times.get(), flags.get());
}

TRAKELO_FUNCTION(cdr_trip_indices,
                 "cdr_trip_indices(has_departure_timestamp, ends)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  // Each flag is read as a Python bool and stored as 0 or 1. ends is then split against the flag
  // count.
  const std::vector<std::uint8_t> flags = sequence_map(a[0], "has_departure_timestamp", [](PyObject* o) {
    return static_cast<std::uint8_t>(arg_bool(o, "has_departure_timestamp"));
  });
  Array ends = import_array(a[1]);
  const std::vector<Range> groups = ranges_from_ends(*ends, flags.size());
  const CdrTrips trips = cdr_trip_indices_impl(flags, groups);
  Ref starts = list_of(trips.starts, py_u64);
  Ref end_rows = list_of(trips.ends, py_u64);
  return PyTuple_Pack(2, starts.get(), end_rows.get());
}

}  // namespace
}  // namespace trakelo::py
