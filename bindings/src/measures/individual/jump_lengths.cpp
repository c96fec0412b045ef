// jump_lengths_km, jump_lengths_indexed, jump_lengths_presorted.
#include "measures/individual/jump_lengths.h"

#include <cstdlib>

#include "layout/coordinate_args.h"
#include "utils/sequence_args.h"
#include "utils/arrow_result.h"
#include "layout/trajectory_args.h"
#include "utils/binder.h"
#include "utils/flat_lists_py.h"
#include "utils/numpy_bridge.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

TRAKELO_FUNCTION(jump_lengths_km, "jump_lengths_km(latitudes, longitudes)\n--\n\n") {
  static const char* const names[] = {"latitudes", "longitudes"};
  auto a = bind("jump_lengths_km", args, nargs, kwnames, names, 2);
  const std::vector<double> lat = sequence_f64(a[0], "latitudes");
  const std::vector<double> lon = sequence_f64(a[1], "longitudes");
  // The lock is kept for the whole call; the jumps are still computed on the pool.
  const std::vector<double> jumps = unwrap(jump_lengths_km(lat, lon));
  Ref list(check(PyList_New(static_cast<Py_ssize_t>(jumps.size()))));
  for (std::size_t i = 0; i < jumps.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), check(PyFloat_FromDouble(jumps[i])));
  return list.release();
}

TRAKELO_FUNCTION(jump_lengths_indexed, "jump_lengths_indexed(latitudes, longitudes, indices, ends)\n--\n\n") {
  static const char* const names[] = {"latitudes", "longitudes", "indices", "ends"};
  auto a = bind("jump_lengths_indexed", args, nargs, kwnames, names, 4);
  Array lat_a = import_array(a[0]);
  Array lon_a = import_array(a[1]);
  Array idx_a = import_array(a[2]);
  Array ends_a = import_array(a[3]);
  const IndexedCoordinateViews in = indexed_coordinates_in_place(*lat_a, *lon_a, *idx_a, *ends_a);
  const bool profile = std::getenv("TRAKELO_PROFILE_JUMP_LENGTHS") != nullptr;
  auto result = allow_threads([&] {
    return jump_lengths_indexed_impl(in.latitudes, in.longitudes, in.indices, in.ends, in.mask(), profile);
  });
  return flat_lists_into_python(unwrap(std::move(result)));
}

TRAKELO_FUNCTION(jump_lengths_presorted, "jump_lengths_presorted(latitudes, longitudes, ends)\n--\n\n") {
  static const char* const names[] = {"latitudes", "longitudes", "ends"};
  auto a = bind("jump_lengths_presorted", args, nargs, kwnames, names, 3);
  Array lat_a = import_array(a[0]);
  Array lon_a = import_array(a[1]);
  Array ends_a = import_array(a[2]);
  const IndexedCoordinates in = prepare_presorted_coordinate_arrow(*lat_a, *lon_a, *ends_a);
  auto result = allow_threads([&] { return jump_lengths_presorted_impl(in.latitudes, in.longitudes, in.ends); });
  return flat_lists_into_python(unwrap(std::move(result)));
}

}  // namespace
}  // namespace trakelo::py
