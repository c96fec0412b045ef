// od_edge_counts_presorted.
#include "preprocessing/od_edges.h"

#include "layout/trajectory_args.h"
#include "layout/validate.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/helpers.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

TRAKELO_FUNCTION(od_edge_counts_presorted,
                 "od_edge_counts_presorted(cells, ends, drop_self_loops)\n--\n\n"
                 "Count the directed moves between consecutive cells of each presorted group.\n"
                 "\n"
                 "Returns (origins, destinations, counts), one entry per distinct edge in\n"
                 "ascending (origin, destination) order. Pairs never span two groups; with\n"
                 "`drop_self_loops` a move that stays in the same cell is not counted.") {
  // Arguments are cells, ends and drop_self_loops, in that order.
  auto a = bind(args, nargs, kwnames);
  // import_arrays<2> imports the first two bound arguments as Arrow arrays.
  auto [cells_array, ends_array] = import_arrays<2>(a);
  const bool drop_self_loops = arg_bool(a[2], "drop_self_loops");
  auto cells = values_of<std::uint64_t>(as_u64_array(*cells_array, "cells"));
  // as_slice converts the group ends into std::size_t offsets.
  std::vector<std::size_t> ends = as_slice(*ends_array);
  // The ends are validated against the number of cells before the kernel runs, so inconsistent
  // groups raise here rather than inside the lock-free section.
  raise_if_error(validate_ends(cells.size(), ends));
  // The kernel returns its result directly, with no unwrap, because nothing here turns a failure
  // into an exception.
  OdEdges edges = allow_threads([&] { return od_edge_counts_presorted_impl(cells, ends, drop_self_loops); });
  // The three columns are parallel: origins[i], destinations[i] and counts[i] describe one edge.
  // Each becomes a UInt64 Arrow array.
  return tuple_of(Ref(u64_results_into_arrow(std::move(edges.origins))),
                  Ref(u64_results_into_arrow(std::move(edges.destinations))),
                  Ref(u64_results_into_arrow(std::move(edges.counts))));
}

}  // namespace
}  // namespace trakelo::py
