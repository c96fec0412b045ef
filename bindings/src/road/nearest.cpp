// nearest_nodes_arrow.
#include "road/nearest.h"

#include "road/py_messages.h"
#include "road/road_args.h"
#include "utils/binder.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

// Snaps each query coordinate to its nearest point in reference columns that the caller passes in
// directly, with no prepared network involved. The search runs without the interpreter lock, and
// the distance cap is applied afterwards.
TRAKELO_FUNCTION(nearest_nodes_arrow,
                 "nearest_nodes_arrow(query_lat, query_lng, reference_lat, reference_lng, max_distance_m)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  Array arrays[4];
  // The imported arrays stay in scope until the function returns, which covers the unlocked search
  // that reads their values.
  for (int i = 0; i < 4; ++i) arrays[i] = import_array(a[i]);
  const double max_distance_m = arg_f64(a[4], "max_distance_m");
  auto qlat = f64_values(as_f64_array(*arrays[0], "query_lat"));
  auto qlng = f64_values(as_f64_array(*arrays[1], "query_lng"));
  auto rlat = f64_values(as_f64_array(*arrays[2], "reference_lat"));
  auto rlng = f64_values(as_f64_array(*arrays[3], "reference_lng"));
  // Each side's columns must agree in length before the lock is released. The query set and the
  // reference set may differ in size.
  validate_equal_lengths(qlng.size(), qlat.size(), msg::kQueryCoordinatesLength);
  validate_equal_lengths(rlng.size(), rlat.size(), msg::kReferenceCoordinatesLength);
  NearestPoints r = allow_threads([&] { return batch_nearest_coordinates(qlat, qlng, rlat, rlng); });
  return nearest_result(std::move(r), max_distance_m);
}

}  // namespace
}  // namespace trakelo::py
