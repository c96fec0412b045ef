// haversine_km and haversine_m_batch.
#include "utils/haversine.h"

#include "utils/binder.h"
#include "utils/numpy_bridge.h"
#include "utils/py_messages.h"

namespace trakelo::py {
namespace {

TRAKELO_FUNCTION(haversine_km, "haversine_km(lat1, lon1, lat2, lon2)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  // Converted in parameter order, so the first argument that fails is the one named in the
  // TypeError.
  const double lat1 = arg_f64(a[0], "lat1"), lon1 = arg_f64(a[1], "lon1");
  const double lat2 = arg_f64(a[2], "lat2"), lon2 = arg_f64(a[3], "lon2");
  return PyFloat_FromDouble(trakelo::haversine_km(lat1, lon1, lat2, lon2));
}

TRAKELO_FUNCTION(haversine_m_batch,
                 "haversine_m_batch(lat1, lng1, lat2, lng2)\n--\n\n"
                 "Elementwise Haversine distance (metres) between two same-length arrays of\n"
                 "points, computed in parallel. See\n"
                 "[`trakelo_core::utils::haversine::haversine_m_batch`].") {
  auto a = bind(args, nargs, kwnames);
  PyArrayObject* arrays[4];
  // Each column must be a one-dimensional, native-order float64 ndarray, and it is borrowed rather
  // than copied.
  for (int i = 0; i < 4; ++i) arrays[i] = borrow_numpy_1d(a[i], NPY_FLOAT64, a.name(i));
  std::span<const double> cols[4];
  for (int i = 0; i < 4; ++i) cols[i] = numpy_span<double>(arrays[i]);
  // The NumPy buffers may be written by another thread meanwhile; lengths
  // were fixed above, so no read can leave them.
  bool same = true;
  std::vector<double> out = allow_threads([&] {
    const std::size_t n = cols[0].size();
    // A length mismatch returns an empty vector from the lambda; the ValueError is raised only
    // after allow_threads returns.
    same = cols[1].size() == n && cols[2].size() == n && cols[3].size() == n;
    std::vector<double> r;
    if (!same) return r;
    r.resize(n);
    // r was sized to n first, so the batch writes into existing storage.
    trakelo::haversine_m_batch(cols[0], cols[1], cols[2], cols[3], r);
    return r;
  });
  if (!same) raise_value_error(msg::kHaversineBatchLengths);
  return numpy_from_vector(std::move(out));
}

}  // namespace
}  // namespace trakelo::py
