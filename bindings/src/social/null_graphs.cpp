// recast_rnd, recast_t_rnd, recast_expected_degree_graph.
#include "social/null_graphs.h"

#include <algorithm>

#include "social/event_graphs.h"
#include "social/py_messages.h"
#include "social/social_args.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/numpy_bridge.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

// Produces a randomised edge list from the input edges under the given seed. Every endpoint must
// be below node_count before the kernel runs. The result is two UInt32 Arrow arrays.
TRAKELO_FUNCTION(recast_rnd, "recast_rnd(node_count, edge_from, edge_to, seed)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  const std::uint64_t node_count = arg_u64(a[0], "node_count");
  Array from_array = import_array(a[1]);
  Array to_array = import_array(a[2]);
  const std::uint64_t seed = arg_u64(a[3], "seed");
  auto from = u32_values(*from_array, "edge_from");
  auto to = u32_values(*to_array, "edge_to");
  check_edge_lengths(from.size(), to.size());
  check_endpoints(node_count, from, to);
  // The outputs are declared outside the unlocked block, so the split_pairs results outlive it.
  std::vector<std::uint32_t> out_from, out_to;
  allow_threads([&] { split_pairs(social::rnd_graph(node_count, from, to, seed), out_from, out_to); });
  return tuple_of({u32_results_into_arrow(std::move(out_from)), u32_results_into_arrow(std::move(out_to))});
}

// Rebuilds a windowed edge set and randomises it per window. Window k covers edges offsets[k] up
// to offsets[k+1], so 3 window starts need 4 offsets.
TRAKELO_FUNCTION(recast_t_rnd,
                 "recast_t_rnd(node_count, window_starts_ms, edge_offsets, edge_from, edge_to, replica, seed)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  const std::uint64_t node_count = arg_u64(a[0], "node_count");
  Array starts_array = import_array(a[1]);
  Array offsets_array = import_array(a[2]);
  Array from_array = import_array(a[3]);
  Array to_array = import_array(a[4]);
  const std::uint64_t replica = arg_u64(a[5], "replica");
  const std::uint64_t seed = arg_u64(a[6], "seed");
  auto starts = i64_values(*starts_array, "window_starts_ms");
  auto offsets_view = u64_values(*offsets_array);
  auto from = u32_values(*from_array, "edge_from");
  auto to = u32_values(*to_array, "edge_to");
  check_edge_lengths(from.size(), to.size());
  const std::vector<std::uint64_t> offsets(offsets_view.begin(), offsets_view.end());
  // A wrong offset count and malformed offsets share one message.
  if (offsets.size() != starts.size() + 1 || !social::offsets_well_formed(offsets, from.size()))
    raise_value_error(msg::kOffsetsPerWindow);
  check_endpoints(node_count, from, to);
  social::WindowedEdges out = allow_threads([&] {
    social::TemporalEvents events;
    events.windows.resize(starts.size());
    // Each window drops self-loops, builds its pairs with ordered_pair, then sorts and removes
    // duplicates. For example, edges (3,3), (1,2), (1,2) leave a single (1,2).
    for (std::size_t k = 0; k < starts.size(); ++k) {
      social::PairSet& set = events.windows[k];
      for (std::uint64_t i = offsets[k]; i < offsets[k + 1]; ++i)
        if (from[i] != to[i]) set.push_back(social::ordered_pair(from[i], to[i]));
      std::sort(set.begin(), set.end());
      set.erase(std::unique(set.begin(), set.end()), set.end());
    }
    // t_rnd replaces the window pair sets. The start times are then copied over unchanged.
    events.windows = social::t_rnd(node_count, events.windows, replica, seed);
    events.window_starts_ms.assign(starts.begin(), starts.end());
    return social::flatten_events(events);
  });
  return windowed_edges_tuple(std::move(out));
}

// Takes a NumPy uint64 array and returns NumPy arrays, not Arrow. The degrees are copied into a
// vector before the lock is released.
TRAKELO_FUNCTION(recast_expected_degree_graph, "recast_expected_degree_graph(degrees, seed)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  PyArrayObject* degrees_array = borrow_numpy_1d(a[0], NPY_UINT64, "degrees");
  const std::uint64_t seed = arg_u64(a[1], "seed");
  auto degrees_view = numpy_span<std::uint64_t>(degrees_array);
  const std::vector<std::uint64_t> degrees(degrees_view.begin(), degrees_view.end());
  std::vector<std::uint32_t> from, to;
  allow_threads([&] { split_pairs(social::expected_degree_graph(degrees, seed), from, to); });
  return tuple_of({numpy_from_vector(std::move(from)), numpy_from_vector(std::move(to))});
}

}  // namespace
}  // namespace trakelo::py
