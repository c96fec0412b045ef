// Recency and frequency ranks. The interpreter lock is held for the whole
// call; the groups are computed on the worker pool while the caller waits.
#include "measures/individual/ranks.h"

#include "adapters/trajectory.h"
#include "measures/individual/ranked_locations.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/numpy_bridge.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

PyObject* rank_tuple(RankColumns&& c) {
  Ref lat(f64_results_into_arrow(std::move(c.latitudes)));
  Ref lon(f64_results_into_arrow(std::move(c.longitudes)));
  Ref ranks(u64_results_into_arrow(std::move(c.ranks)));
  Ref users(numpy_from_vector(std::move(c.user_index)));
  return check(PyTuple_Pack(4, lat.get(), lon.get(), ranks.get(), users.get()));
}

// Converts and checks the recency arguments (index columns before the
// lengths) and gathers the lists. `indices_array` is null when presorted.
std::vector<RecencyList> recency_lists_from_arrow(const ImportedArray& lat_array, const ImportedArray& lon_array,
                                                  const ImportedArray* indices_array,
                                                  const ImportedArray& ends_array) {
  const ColumnView& lat = as_nullable_f64_array(lat_array, "latitudes");
  const ColumnView& lon = as_nullable_f64_array(lon_array, "longitudes");
  std::vector<std::size_t> indices;
  if (indices_array) indices = as_slice(*indices_array);
  const std::vector<std::size_t> ends = as_slice(ends_array);
  if (lat.size() != lon.size()) raise_value_error(msg::kLatLonLength);
  if (indices_array)
    validate_indexed_ends(lat.size(), indices, ends);
  else
    raise_if_error(validate_ends(lat.size(), ends));
  const ValidRows valid = arrow_valid_rows({&lat, &lon});
  if (indices_array)
    return unwrap(recency_rank_locs_for_indexed(f64_values(lat), f64_values(lon), indices, ends, mask_span(valid)));
  return unwrap(recency_rank_locs_for_presorted(f64_values(lat), f64_values(lon), ends, mask_span(valid)));
}

TRAKELO_FUNCTION(recency_rank_values_indexed,
                 "recency_rank_values_indexed(latitudes, longitudes, indices, ends)\n--\n\n") {
  static const char* const names[] = {"latitudes", "longitudes", "indices", "ends"};
  auto a = bind("recency_rank_values_indexed", args, nargs, kwnames, names, 4);
  Array lat = import_array(a[0]);
  Array lon = import_array(a[1]);
  Array idx = import_array(a[2]);
  Array ends = import_array(a[3]);
  return rank_tuple(recency_rank_from_locs(recency_lists_from_arrow(*lat, *lon, idx.get(), *ends)));
}

TRAKELO_FUNCTION(recency_rank_presorted, "recency_rank_presorted(latitudes, longitudes, ends)\n--\n\n") {
  static const char* const names[] = {"latitudes", "longitudes", "ends"};
  auto a = bind("recency_rank_presorted", args, nargs, kwnames, names, 3);
  Array lat = import_array(a[0]);
  Array lon = import_array(a[1]);
  Array ends = import_array(a[2]);
  return rank_tuple(recency_rank_from_locs(recency_lists_from_arrow(*lat, *lon, nullptr, *ends)));
}

TRAKELO_FUNCTION(frequency_rank_indexed, "frequency_rank_indexed(latitudes, longitudes, indices, ends)\n--\n\n") {
  static const char* const names[] = {"latitudes", "longitudes", "indices", "ends"};
  auto a = bind("frequency_rank_indexed", args, nargs, kwnames, names, 4);
  Array lat = import_array(a[0]);
  Array lon = import_array(a[1]);
  Array idx = import_array(a[2]);
  Array ends = import_array(a[3]);
  return rank_tuple(frequency_rank_from_locs(ranked_locations_for_bindings(*lat, *lon, idx.get(), *ends)));
}

TRAKELO_FUNCTION(frequency_rank_presorted, "frequency_rank_presorted(latitudes, longitudes, ends)\n--\n\n") {
  static const char* const names[] = {"latitudes", "longitudes", "ends"};
  auto a = bind("frequency_rank_presorted", args, nargs, kwnames, names, 3);
  Array lat = import_array(a[0]);
  Array lon = import_array(a[1]);
  Array ends = import_array(a[2]);
  return rank_tuple(frequency_rank_from_locs(ranked_locations_for_bindings(*lat, *lon, nullptr, *ends)));
}

}  // namespace
}  // namespace trakelo::py
