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
  auto a = bind(args, nargs, kwnames);
  // Both inputs are Python sequences, converted into owned vectors of doubles.
  const std::vector<double> lat = sequence_f64(a[0], "latitudes");
  const std::vector<double> lon = sequence_f64(a[1], "longitudes");
  // The lock is kept for the whole call; the jumps are still computed on the pool.
  const std::vector<double> jumps = unwrap(jump_lengths_km(lat, lon));
  // PyList_SET_ITEM steals each float reference into its slot; the list is handed to the caller
  // only after every slot is filled.
  Ref list(check(PyList_New(static_cast<Py_ssize_t>(jumps.size()))));
  for (std::size_t i = 0; i < jumps.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), check(PyFloat_FromDouble(jumps[i])));
  return list.release();
}

TRAKELO_FUNCTION(jump_lengths_indexed, "jump_lengths_indexed(latitudes, longitudes, indices, ends)\n--\n\n") {
  // Profiling is on whenever the environment variable exists, whatever its value, and it is read
  // again on every call.
  const bool profile = std::getenv("TRAKELO_PROFILE_JUMP_LENGTHS") != nullptr;
  // The indexed layout passes the valid-row mask to the kernel; the presorted twin below passes
  // none.
  auto result = run_indexed_coordinates(bind(args, nargs, kwnames), [&](const IndexedCoordinateViews& in) {
    return jump_lengths_indexed_impl(in.latitudes, in.longitudes, in.indices, in.ends, in.mask(), profile);
  });
  // The per-group jump lists arrive flattened and are turned into Python objects by
  // flat_lists_into_python.
  return flat_lists_into_python(unwrap(std::move(result)));
}

TRAKELO_FUNCTION(jump_lengths_presorted, "jump_lengths_presorted(latitudes, longitudes, ends)\n--\n\n") {
  auto result = run_presorted_coordinates(bind(args, nargs, kwnames), [&](const IndexedCoordinates& in) {
    return jump_lengths_presorted_impl(in.latitudes, in.longitudes, in.ends);
  });
  return flat_lists_into_python(unwrap(std::move(result)));
}

}  // namespace
}  // namespace trakelo::py
