// Recency and frequency ranks. The interpreter lock is held for the whole
// call; the groups are computed on the worker pool while the caller waits.
#include "measures/individual/ranks.h"

#include "layout/trajectory_args.h"
#include "measures/individual/locations_py.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/numpy_bridge.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

PyObject* rank_tuple(RankColumns&& c) {
  return tuple_of(Ref(f64_results_into_arrow(std::move(c.latitudes))),
                  Ref(f64_results_into_arrow(std::move(c.longitudes))),
                  Ref(u64_results_into_arrow(std::move(c.ranks))),
                  Ref(numpy_from_vector(std::move(c.user_index))));
}

// Converts and checks the recency arguments (index columns before the
// lengths) and gathers the lists. `indices_array` is null when presorted.
std::vector<RecencyList> recency_lists_from_arrow(const ImportedArray& lat_array, const ImportedArray& lon_array,
                                                  const ImportedArray* indices_array,
                                                  const ImportedArray& ends_array) {
  const IndexedCoordinates in =
      prepare_nullable_coordinate_layout(lat_array, lon_array, indices_array, ends_array, /*ends_first=*/false);
  if (indices_array)
    return unwrap(recency_rank_locs_for_indexed(in.latitudes, in.longitudes, in.indices, in.ends, in.mask()));
  return unwrap(recency_rank_locs_for_presorted(in.latitudes, in.longitudes, in.ends, in.mask()));
}

// The (latitudes, longitudes[, indices], ends) twins.
template <bool Indexed, int N>
PyObject* recency_rank(const Args<N>& a) {
  const CoordinateLayoutArrays c = import_coordinate_layout<Indexed>(a);
  return rank_tuple(
      recency_rank_from_locs(recency_lists_from_arrow(*c.latitudes, *c.longitudes, c.indices.get(), *c.ends)));
}

template <bool Indexed, int N>
PyObject* frequency_rank(const Args<N>& a) {
  const CoordinateLayoutArrays c = import_coordinate_layout<Indexed>(a);
  return rank_tuple(
      frequency_rank_from_locs(ranked_locations_for_bindings(*c.latitudes, *c.longitudes, c.indices.get(), *c.ends)));
}

TRAKELO_FUNCTION(recency_rank_values_indexed,
                 "recency_rank_values_indexed(latitudes, longitudes, indices, ends)\n--\n\n") {
  return recency_rank<true>(bind(args, nargs, kwnames));
}

TRAKELO_FUNCTION(recency_rank_presorted, "recency_rank_presorted(latitudes, longitudes, ends)\n--\n\n") {
  return recency_rank<false>(bind(args, nargs, kwnames));
}

TRAKELO_FUNCTION(frequency_rank_indexed, "frequency_rank_indexed(latitudes, longitudes, indices, ends)\n--\n\n") {
  return frequency_rank<true>(bind(args, nargs, kwnames));
}

TRAKELO_FUNCTION(frequency_rank_presorted, "frequency_rank_presorted(latitudes, longitudes, ends)\n--\n\n") {
  return frequency_rank<false>(bind(args, nargs, kwnames));
}

}  // namespace
}  // namespace trakelo::py
