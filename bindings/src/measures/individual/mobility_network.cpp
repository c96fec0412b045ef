// individual_mobility_network_indexed / _presorted. Both keep the interpreter
// lock for the whole call; the groups still run on the worker pool.
#include "measures/individual/mobility_network.h"

#include "layout/validate.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/numpy_bridge.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

PyObject* network_tuple(std::vector<MobilityEdgeList>&& groups) {
  FlatMobilityNetwork flat = flatten_user_edges(std::move(groups));
  ensure_numpy();
  Ref olat(f64_results_into_arrow(std::move(flat.origin_lat)));
  Ref olon(f64_results_into_arrow(std::move(flat.origin_lon)));
  Ref dlat(f64_results_into_arrow(std::move(flat.dest_lat)));
  Ref dlon(f64_results_into_arrow(std::move(flat.dest_lon)));
  Ref weights(u64_results_into_arrow(std::move(flat.weights)));
  Ref users(check(numpy_from_vector(std::move(flat.user_index))));
  return check(PyTuple_Pack(6, olat.get(), olon.get(), dlat.get(), dlon.get(), weights.get(), users.get()));
}

TRAKELO_FUNCTION(individual_mobility_network_indexed, "individual_mobility_network_indexed(latitudes, longitudes, indices, ends, self_loops)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  Array lat_a = import_array(a[0]);
  Array lon_a = import_array(a[1]);
  Array idx_a = import_array(a[2]);
  Array ends_a = import_array(a[3]);
  const bool self_loops = arg_bool(a[4], "self_loops");
  const ColumnView& lat = as_nullable_f64_array(*lat_a, "latitudes");
  const ColumnView& lon = as_nullable_f64_array(*lon_a, "longitudes");
  std::vector<std::size_t> indices = as_slice(*idx_a);
  std::vector<std::size_t> ends = as_slice(*ends_a);
  if (lat.size() != lon.size()) raise_value_error(msg::kLatLonLength);
  validate_indexed_ends(lat.size(), indices, ends);
  ValidRows valid = arrow_valid_rows({&lat, &lon});
  auto groups = individual_mobility_network_indexed_impl(f64_values(lat), f64_values(lon), mask_span(valid),
                                                         indices, ends, self_loops);
  return network_tuple(unwrap(std::move(groups)));
}

TRAKELO_FUNCTION(individual_mobility_network_presorted, "individual_mobility_network_presorted(latitudes, longitudes, ends, self_loops)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  Array lat_a = import_array(a[0]);
  Array lon_a = import_array(a[1]);
  Array ends_a = import_array(a[2]);
  const bool self_loops = arg_bool(a[3], "self_loops");
  const ColumnView& lat = as_nullable_f64_array(*lat_a, "latitudes");
  const ColumnView& lon = as_nullable_f64_array(*lon_a, "longitudes");
  std::vector<std::size_t> ends = as_slice(*ends_a);
  if (lat.size() != lon.size()) raise_value_error(msg::kLatLonLength);
  raise_if_error(validate_ends(lat.size(), ends));
  ValidRows valid = arrow_valid_rows({&lat, &lon});
  auto groups = individual_mobility_network_presorted_impl(f64_values(lat), f64_values(lon), mask_span(valid), ends,
                                                           self_loops);
  return network_tuple(unwrap(std::move(groups)));
}

}  // namespace
}  // namespace trakelo::py
