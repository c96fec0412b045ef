// recast_event_graphs, recast_aggregate_event_graphs.
#include "social/event_graphs.h"

#include "social/py_messages.h"
#include "social/social_args.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

// Builds per-window contact edges from presence intervals. The four columns and min_contact_ms
// first pass the kernel's own argument check. event_graphs and flatten_events then run without the
// lock, and the result comes back as four Arrow arrays: window starts, offsets, from and to.
TRAKELO_FUNCTION(recast_event_graphs,
                 "recast_event_graphs(users, locations, starts_ms, ends_ms, min_contact_ms)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  Array users_array = import_array(a[0]);
  Array locations_array = import_array(a[1]);
  Array starts_array = import_array(a[2]);
  Array ends_array = import_array(a[3]);
  const std::int64_t min_contact_ms = arg_i64(a[4], "min_contact_ms");
  auto users = u32_values(*users_array, "users");
  auto locations = u32_values(*locations_array, "locations");
  auto starts = i64_values(*starts_array, "starts_ms");
  auto ends = i64_values(*ends_array, "ends_ms");
  // Turns the returned error into a Python exception while the lock is still held, before any
  // kernel work starts.
  raise_if_error(social::validate_event_args(users.size(), locations.size(), starts, ends, min_contact_ms));
  social::WindowedEdges edges = allow_threads([&] {
    return social::flatten_events(social::event_graphs(users, locations, starts, ends, min_contact_ms));
  });
  return windowed_edges_tuple(std::move(edges));
}

// Merges a windowed edge set into one weighted edge list and returns (edge_from as UInt32, edge_to
// as UInt32, weight as Float64).
TRAKELO_FUNCTION(recast_aggregate_event_graphs, "recast_aggregate_event_graphs(edge_offsets, edge_from, edge_to)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  Array offsets_array = import_array(a[0]);
  Array from_array = import_array(a[1]);
  Array to_array = import_array(a[2]);
  auto offsets_view = u64_values(*offsets_array);
  auto from = u32_values(*from_array, "edge_from");
  auto to = u32_values(*to_array, "edge_to");
  check_edge_lengths(from.size(), to.size());
  // Checked and used as one copy: the caller's buffer is trusted once.
  const std::vector<std::uint64_t> offsets(offsets_view.begin(), offsets_view.end());
  // The offsets are checked against the number of edges. A failure is reported with the
  // non-decreasing message.
  if (!social::offsets_well_formed(offsets, from.size())) raise_value_error(msg::kOffsetsNonDecreasing);
  social::WeightedEdges<double> agg = allow_threads([&] { return social::aggregate_flat_events(offsets, from, to); });
  // tuple_of checks every array it is given and releases all of them if any one is missing.
  return tuple_of({u32_results_into_arrow(std::move(agg.edge_from)), u32_results_into_arrow(std::move(agg.edge_to)),
                   f64_results_into_arrow(std::move(agg.weight))});
}

}  // namespace
}  // namespace trakelo::py
