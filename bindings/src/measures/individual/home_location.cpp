// home_location_indexed and home_location_presorted; the groups are computed
// on the worker pool with the interpreter lock released.
#include "measures/individual/home_location.h"

#include "layout/trajectory_args.h"
#include "layout/validate.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/py_helpers.h"

namespace trakelo::py {
namespace {

// Returns the home latitudes and longitudes as a pair of Arrow Float64 arrays.
PyObject* home_tuple(HomeLocations&& h) {
  return tuple_of(Ref(f64_results_into_arrow(std::move(h.latitudes))),
                  Ref(f64_results_into_arrow(std::move(h.longitudes))));
}

TRAKELO_FUNCTION(home_location_indexed,
                 "home_location_indexed(latitudes, longitudes, hours, indices, ends, start_night, end_night)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  auto [lat, lon, hours, idx, ends] = import_arrays<5>(a);
  // start_night and end_night form the NightWindow handed to the kernel, read after the five
  // arrays.
  const NightWindow night{arg_f64(a[5], "start_night"), arg_f64(a[6], "end_night")};
  // The adapter order of the timed indexed signature, with the hour column
  // (named "times" in messages) read in place instead of copied.
  const ColumnView& lat_col = as_nullable_f64_array(*lat, "latitudes");
  const ColumnView& lon_col = as_nullable_f64_array(*lon, "longitudes");
  const ColumnView& hours_col = as_nullable_f64_array(*hours, "times");
  if (lon_col.size() != lat_col.size()) raise_value_error(msg::kLatLonLength);
  // Both length checks compare against latitudes; the longitude message is reported first when
  // both differ.
  if (hours_col.size() != lat_col.size()) raise_value_error(msg::kTimeLength);
  // indices and ends are copied into owned vectors, then validated against the row count before
  // any computation.
  const std::vector<std::size_t> indices = as_slice(*idx);
  const std::vector<std::size_t> group_ends = as_slice(*ends);
  validate_indexed_ends(lat_col.size(), indices, group_ends);
  // The mask combines the validity of all three columns, so the hour column's nulls count
  // alongside the coordinates'.
  const ValidRows valid = arrow_valid_rows({&lat_col, &lon_col, &hours_col});
  // The kernel reads the columns in place with the lock released; the imported arrays stay alive
  // until the function returns.
  auto homes = allow_threads([&] {
    return home_location_indexed_impl(f64_values(lat_col), f64_values(lon_col), f64_values(hours_col), indices,
                                      group_ends, mask_span(valid), night);
  });
  return home_tuple(unwrap(std::move(homes)));
}

TRAKELO_FUNCTION(home_location_presorted,
                 "home_location_presorted(latitudes, longitudes, hours, ends, start_night, end_night)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  auto [lat_array, lon_array, hours_array, ends_array] = import_arrays<4>(a);
  const NightWindow night{arg_f64(a[4], "start_night"), arg_f64(a[5], "end_night")};
  // The presorted variant uses the non-nullable checks and builds no mask.
  auto lat = f64_values(as_f64_array(*lat_array, "latitudes"));
  auto lon = f64_values(as_f64_array(*lon_array, "longitudes"));
  auto hours = f64_values(as_f64_array(*hours_array, "times"));
  if (lon.size() != lat.size()) raise_value_error(msg::kLatLonLength);
  if (hours.size() != lat.size()) raise_value_error(msg::kTimeLength);
  const std::vector<std::size_t> ends = as_slice(*ends_array);
  // ends is validated against the row count with the lock still held, before the computation.
  raise_if_error(validate_ends(lat.size(), ends));
  auto homes = allow_threads([&] { return home_location_from_ends_impl(lat, lon, hours, ends, night); });
  return home_tuple(unwrap(std::move(homes)));
}

}  // namespace
}  // namespace trakelo::py
