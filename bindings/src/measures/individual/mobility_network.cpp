// individual_mobility_network_indexed / _presorted. Both keep the interpreter
// lock for the whole call; the groups still run on the worker pool.
#include "measures/individual/mobility_network.h"

#include "layout/trajectory_args.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/numpy_bridge.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

// Flattens the per-group edge lists into six columns: origin and destination coordinates as Arrow
// Float64, weights as Arrow UInt64, and user_index as a NumPy array.
PyObject* network_tuple(std::vector<MobilityEdgeList>&& groups) {
  FlatMobilityNetwork flat = flatten_user_edges(std::move(groups));
  // NumPy must be loaded before numpy_from_vector builds the user_index array.
  ensure_numpy();
  return tuple_of(Ref(f64_results_into_arrow(std::move(flat.origin_lat))),
                  Ref(f64_results_into_arrow(std::move(flat.origin_lon))),
                  Ref(f64_results_into_arrow(std::move(flat.dest_lat))),
                  Ref(f64_results_into_arrow(std::move(flat.dest_lon))),
                  Ref(u64_results_into_arrow(std::move(flat.weights))),
                  Ref(numpy_from_vector(std::move(flat.user_index))));
}

// The (latitudes, longitudes[, indices], ends, self_loops) twins.
template <bool Indexed, int N>
PyObject* mobility_network(const Args<N>& a) {
  const CoordinateLayoutArrays c = import_coordinate_layout<Indexed>(a);
  // self_loops follows the array arguments: position 4 when indexed, 3 when presorted.
  const bool self_loops = arg_bool(a[c.next], "self_loops");
  // kBeforeLengths converts the index columns before the length checks, which decides which error
  // is reported when several inputs are wrong.
  const IndexedCoordinates in = prepare_nullable_coordinate_layout(*c.latitudes, *c.longitudes, c.indices.get(),
                                                                   *c.ends, IndexColumnsAt::kBeforeLengths);
  // Indexed is a compile-time constant, so each instantiation calls one kernel, and both receive
  // the valid-row mask. No allow_threads wraps the call, so the lock stays held.
  auto groups = Indexed ? individual_mobility_network_indexed_impl(in.latitudes, in.longitudes, in.mask(), in.indices,
                                                                   in.ends, self_loops)
                        : individual_mobility_network_presorted_impl(in.latitudes, in.longitudes, in.mask(), in.ends,
                                                                     self_loops);
  return network_tuple(unwrap(std::move(groups)));
}

TRAKELO_FUNCTION(individual_mobility_network_indexed, "individual_mobility_network_indexed(latitudes, longitudes, indices, ends, self_loops)\n--\n\n") {
  return mobility_network<true>(bind(args, nargs, kwnames));
}

TRAKELO_FUNCTION(individual_mobility_network_presorted, "individual_mobility_network_presorted(latitudes, longitudes, ends, self_loops)\n--\n\n") {
  return mobility_network<false>(bind(args, nargs, kwnames));
}

}  // namespace
}  // namespace trakelo::py
