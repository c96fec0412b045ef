// Social graphs in compressed form: from an edge list or as a random
// geometric graph; Python lists or Int64 Arrow arrays. The lock is held and
// everything runs on the calling thread.
#include "models/social_graph.h"

#include "models/agent_args.h"
#include "utils/py_lists.h"

namespace trakelo::py {
namespace {

// Moves both CSR vectors out of g and returns the pair (neighbor_starts, neighbors). When Arrow is
// true they become Int64 Arrow arrays, otherwise lists of Python ints.
template <bool Arrow>
PyObject* graph_into_python(SocialGraphCsr&& g) {
  Ref starts, neighbors;
  if constexpr (Arrow) {
    starts = Ref(check(i64_results_into_arrow(std::move(g.neighbor_starts))));
    neighbors = Ref(check(i64_results_into_arrow(std::move(g.neighbors))));
  } else {
    auto as_int = [](std::int64_t v) { return PyLong_FromLongLong(v); };
    starts = Ref(check(list_of(g.neighbor_starts, as_int)));
    neighbors = Ref(check(list_of(g.neighbors, as_int)));
  }
  return check(PyTuple_Pack(2, starts.get(), neighbors.get()));
}

// srcs and dsts are bound as Int64 columns of the kind chosen by Arrow, then n_nodes is parsed.
// The columns are read only after all arguments are parsed.
template <bool Arrow>
PyObject* edges_to_csr_call(const auto& a) {
  ColumnArgs<Arrow> cols;
  cols.bind(a[0], ColumnKind::I64, "srcs");
  cols.bind(a[1], ColumnKind::I64, "dsts");
  const std::uint64_t n = arg_u64(a[2], "n_nodes");
  const auto srcs = cols.template read<std::int64_t>(0);
  const auto dsts = cols.template read<std::int64_t>(1);
  return graph_into_python<Arrow>(edges_to_csr(srcs, dsts, n));
}

// The arguments arrive as n_nodes, radius, seed, but random_geometric_graph takes them in the
// order (n, seed, radius).
template <bool Arrow>
PyObject* random_geometric_call(const auto& a) {
  const std::uint64_t n = arg_u64(a[0], "n_nodes");
  const double radius = arg_f64(a[1], "radius");
  const std::uint64_t seed = arg_u64(a[2], "seed");
  return graph_into_python<Arrow>(random_geometric_graph(n, seed, radius));
}

// The four entry points differ only in the Arrow flag: these two return lists, the two _arrow ones
// return Arrow arrays.
TRAKELO_FUNCTION(model_social_graph_edges_to_csr, "model_social_graph_edges_to_csr(srcs, dsts, n_nodes)\n--\n\n") {
  return edges_to_csr_call<false>(bind(args, nargs, kwnames));
}

TRAKELO_FUNCTION(model_social_graph_random_geometric,
                 "model_social_graph_random_geometric(n_nodes, radius, seed)\n--\n\n") {
  return random_geometric_call<false>(bind(args, nargs, kwnames));
}

TRAKELO_FUNCTION(model_social_graph_edges_to_csr_arrow,
                 "model_social_graph_edges_to_csr_arrow(srcs, dsts, n_nodes)\n--\n\n") {
  return edges_to_csr_call<true>(bind(args, nargs, kwnames));
}

TRAKELO_FUNCTION(model_social_graph_random_geometric_arrow,
                 "model_social_graph_random_geometric_arrow(n_nodes, radius, seed)\n--\n\n") {
  return random_geometric_call<true>(bind(args, nargs, kwnames));
}

}  // namespace
}  // namespace trakelo::py
