// Distinct-location counts (lock released for the computation) and location
// frequencies (lock held while the worker pool counts the groups).
#include "measures/individual/locations.h"

#include "layout/trajectory_args.h"
#include "measures/individual/locations_py.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/numpy_bridge.h"
#include "utils/py_helpers.h"

namespace trakelo::py {
namespace {

TRAKELO_FUNCTION(number_of_locations_indexed,
                 "number_of_locations_indexed(latitudes, longitudes, indices, ends)\n--\n\n") {
  auto [lat, lon, idx, ends] = import_arrays<4>(bind(args, nargs, kwnames));
  // The lambda captures nothing: every input, including the valid-row mask, comes through the
  // prepared coordinates.
  auto counts = run_indexed_coordinate_arrow(*lat, *lon, *idx, *ends, [](const IndexedCoordinates& in) {
    return number_of_locations_indexed_impl(in.latitudes, in.longitudes, in.indices, in.ends, in.mask());
  });
  // Counts are unsigned and are returned as an Arrow UInt64 array.
  return u64_results_into_arrow(unwrap(std::move(counts)));
}

TRAKELO_FUNCTION(number_of_locations_presorted, "number_of_locations_presorted(latitudes, longitudes, ends)\n--\n\n") {
  auto [lat, lon, ends] = import_arrays<3>(bind(args, nargs, kwnames));
  // Preparation and its checks run with the lock held, so invalid input raises before the lock is
  // released for counting.
  const IndexedCoordinates in = prepare_presorted_coordinate_arrow(*lat, *lon, *ends);
  auto counts =
      allow_threads([&] { return number_of_locations_from_ends_impl(in.latitudes, in.longitudes, in.ends); });
  return u64_results_into_arrow(unwrap(std::move(counts)));
}

}  // namespace

std::vector<RankedLocations> ranked_locations_for_bindings(const ImportedArray& lat_array,
                                                           const ImportedArray& lon_array,
                                                           const ImportedArray* indices_array,
                                                           const ImportedArray& ends_array) {
  // ends_first converts ends before indices, which decides which error is reported when both are
  // bad.
  const IndexedCoordinates in =
      prepare_nullable_coordinate_layout(lat_array, lon_array, indices_array, ends_array, /*ends_first=*/true);
  // A null indices_array selects the presorted kernel, and both kernels get the valid-row mask.
  if (indices_array)
    return unwrap(
        location_frequency_locs_for_indexed(in.latitudes, in.longitudes, in.indices, in.ends, in.mask()));
  return unwrap(location_frequency_locs_for_presorted(in.latitudes, in.longitudes, in.ends, in.mask()));
}

namespace {

// Seven columns are returned: coordinates, values and mean_by_rank as Arrow Float64, and
// user_index, starts and ends as NumPy arrays.
PyObject* location_frequency_tuple(LocationFrequencyColumns&& c) {
  return tuple_of(Ref(f64_results_into_arrow(std::move(c.latitudes))),
                  Ref(f64_results_into_arrow(std::move(c.longitudes))),
                  Ref(f64_results_into_arrow(std::move(c.values))),
                  Ref(numpy_from_vector(std::move(c.user_index))),
                  Ref(numpy_from_vector(std::move(c.starts))),
                  Ref(numpy_from_vector(std::move(c.ends))),
                  Ref(f64_results_into_arrow(std::move(c.mean_by_rank))));
}

// The (latitudes, longitudes[, indices], ends, normalize) twins.
template <bool Indexed, int N>
PyObject* location_frequency(const Args<N>& a) {
  // import_coordinate_layout consumes the array arguments, and c.next is the position after them:
  // 4 when indexed, 3 when presorted. When presorted, c.indices is null.
  const CoordinateLayoutArrays c = import_coordinate_layout<Indexed>(a);
  const bool normalize = arg_bool(a[c.next], "normalize");
  // The ranked locations are gathered first; normalize only applies when they are turned into
  // frequency columns.
  auto lists = ranked_locations_for_bindings(*c.latitudes, *c.longitudes, c.indices.get(), *c.ends);
  return location_frequency_tuple(location_frequency_from_locs(std::move(lists), normalize));
}

TRAKELO_FUNCTION(location_frequency_values_indexed,
                 "location_frequency_values_indexed(latitudes, longitudes, indices, ends, normalize)\n--\n\n") {
  return location_frequency<true>(bind(args, nargs, kwnames));
}

TRAKELO_FUNCTION(location_frequency_presorted,
                 "location_frequency_presorted(latitudes, longitudes, ends, normalize)\n--\n\n") {
  return location_frequency<false>(bind(args, nargs, kwnames));
}

}  // namespace

}  // namespace trakelo::py
