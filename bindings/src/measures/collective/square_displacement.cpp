// square_displacement_km2 (keeps the lock) and
// mean_square_displacement_indexed (releases it for the group walk).
#include "measures/collective/square_displacement.h"

#include "layout/coordinate_args.h"
#include "measures/collective/py_messages.h"
#include "utils/binder.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

// Squared displacement in square kilometres between a start point and a later point. The inputs
// are four plain floats, so this runs on the calling thread with the lock held.
TRAKELO_FUNCTION(square_displacement_km2, "square_displacement_km2(lat0, lng0, lat_t, lng_t)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  const double lat0 = arg_f64(a[0], "lat0");
  const double lng0 = arg_f64(a[1], "lng0");
  const double lat_t = arg_f64(a[2], "lat_t");
  const double lng_t = arg_f64(a[3], "lng_t");
  return check(PyFloat_FromDouble(trakelo::square_displacement_km2(lat0, lng0, lat_t, lng_t)));
}

TRAKELO_FUNCTION(mean_square_displacement_indexed,
                 "mean_square_displacement_indexed(latitudes, longitudes, timestamps_ms, indices, ends, delta_s)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  auto [lat, lon, ts, idx, ends] = import_arrays<5>(a);
  const double delta_s = arg_f64(a[5], "delta_s");
  // The views read the imported arrays in place. They stay valid while the kernel runs unlocked
  // because lat, lon, ts, idx and ends live until the function returns.
  const IndexedTimedCoordinateViews in = indexed_timed_coordinates_in_place(*lat, *lon, *ts, *idx, *ends);
  auto result = allow_threads([&] { return mean_square_displacement_indexed(in.rows, in.indices, in.ends, delta_s); });
  // The mean over all groups comes back as one Python float, and a kernel error is raised here.
  return check(PyFloat_FromDouble(unwrap(std::move(result))));
}

}  // namespace
}  // namespace trakelo::py
