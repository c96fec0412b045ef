// model_distance_matrix_numpy: all pairwise great-circle distances, rows on
// the pool while the calling thread holds the interpreter lock.
#include "models/distance.h"

#include "utils/binder.h"
#include "utils/numpy_bridge.h"
#include "utils/py_helpers.h"

namespace trakelo::py {
namespace {

TRAKELO_FUNCTION(model_distance_matrix_numpy,
                 "model_distance_matrix_numpy(latitudes, longitudes)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  PyArrayObject* lat = borrow_numpy_1d(a[0], NPY_FLOAT64, "latitudes");
  PyArrayObject* lon = borrow_numpy_1d(a[1], NPY_FLOAT64, "longitudes");
  const std::span<const double> latitudes = numpy_span<double>(lat);
  const std::span<const double> longitudes = numpy_span<double>(lon);
  return numpy_from_vector(unwrap(model_distance_matrix_impl(latitudes, longitudes)));
}

}  // namespace
}  // namespace trakelo::py
