// recast_topological_overlaps, recast_local_clustering_coefficients,
// contact_graph_metrics.
#include "social/overlaps.h"

#include "social/py_messages.h"
#include "social/social_args.h"
#include "utils/binder.h"
#include "utils/numpy_bridge.h"

namespace trakelo::py {

namespace {

// Holds owned copies of the endpoint columns for the unlocked kernels.
struct GraphArgs {
  std::uint64_t node_count;
  std::vector<std::uint32_t> edge_from, edge_to;
};

// The endpoints are copied before they are checked: the kernels index by
// them after the lock is released.
template <class Bound>
GraphArgs graph_args(const Bound& a) {
  GraphArgs g;
  // Reads argument 0 as node_count, and arguments 1 and 2 as NumPy uint32 endpoint arrays.
  g.node_count = arg_u64(a[0], "node_count");
  PyArrayObject* from_array = borrow_numpy_1d(a[1], NPY_UINT32, "edge_from");
  PyArrayObject* to_array = borrow_numpy_1d(a[2], NPY_UINT32, "edge_to");
  auto from = numpy_span<std::uint32_t>(from_array);
  auto to = numpy_span<std::uint32_t>(to_array);
  check_edge_lengths(from.size(), to.size());
  g.edge_from.assign(from.begin(), from.end());
  g.edge_to.assign(to.begin(), to.end());
  // Runs on the copies, so the values checked are exactly the ones the kernels later index with.
  check_endpoints(g.node_count, g.edge_from, g.edge_to);
  return g;
}

// Returns the overlaps kernel's float values as a float32 NumPy array.
TRAKELO_FUNCTION(recast_topological_overlaps, "recast_topological_overlaps(node_count, edge_from, edge_to)\n--\n\n") {
  GraphArgs g = graph_args(bind(args, nargs, kwnames));
  std::vector<float> out = allow_threads([&] { return social::overlaps(g.node_count, g.edge_from, g.edge_to); });
  // check raises if the NumPy array could not be made.
  return check(numpy_from_vector(std::move(out)));
}

TRAKELO_FUNCTION(recast_local_clustering_coefficients,
                 "recast_local_clustering_coefficients(node_count, edge_from, edge_to)\n--\n\n") {
  GraphArgs g = graph_args(bind(args, nargs, kwnames));
  std::vector<double> out =
      allow_threads([&] { return social::local_clustering_coefficients(g.node_count, g.edge_from, g.edge_to); });
  return check(numpy_from_vector(std::move(out)));
}

// Computes both metrics in one unlocked pass and returns (clustering, overlap).
TRAKELO_FUNCTION(contact_graph_metrics, "contact_graph_metrics(node_count, edge_from, edge_to)\n--\n\n") {
  GraphArgs g = graph_args(bind(args, nargs, kwnames));
  std::vector<double> clustering, overlap;
  allow_threads([&] {
    clustering = social::local_clustering_coefficients(g.node_count, g.edge_from, g.edge_to);
    std::vector<float> o = social::overlaps(g.node_count, g.edge_from, g.edge_to);
    // The float overlaps are widened to double, so both returned arrays are float64.
    overlap.assign(o.begin(), o.end());
  });
  return tuple_of({numpy_from_vector(std::move(clustering)), numpy_from_vector(std::move(overlap))});
}

}  // namespace
}  // namespace trakelo::py
