// cluster_trajectory_shape_signatures.
#include "trajectory/shape_cluster.h"

#include "trajectory/py_messages.h"
#include "utils/binder.h"
#include "utils/numpy_bridge.h"
#include "utils/py_helpers.h"

namespace trakelo::py {
namespace {

// The arguments are read in order (array, signature_len, epsilon, min_cluster_size), and each
// raises on a wrong type before the length rule is checked.
TRAKELO_FUNCTION(cluster_trajectory_shape_signatures,
                 "cluster_trajectory_shape_signatures(flat_signatures, signature_len, epsilon, min_cluster_size)\n"
                 "--\n\n"
                 "DBSCAN with Euclidean distance over shape signatures given flat and row-major, signature_len "
                 "values per trajectory: rows within epsilon of each other are neighbours, and a row with at least "
                 "min_cluster_size neighbours (itself included) grows a cluster. Returns one int64 label per "
                 "trajectory: a non-negative cluster id, or -1 for noise, as the preprocessing clustering of the "
                 "trakelo package labels its rows.") {
  auto a = bind(args, nargs, kwnames);
  PyArrayObject* flat = borrow_numpy_1d(a[0], NPY_FLOAT64, "flat_signatures");
  const std::uint64_t signature_len = arg_u64(a[1], "signature_len");
  const double epsilon = arg_f64(a[2], "epsilon");
  const std::uint64_t min_cluster_size = arg_u64(a[3], "min_cluster_size");
  const std::span<const double> values = numpy_span<double>(flat);
  // signature_len 0 is refused first, so the modulo never divides by zero. For example, 9 values
  // with signature_len 3 give three rows, while 10 values leave a remainder of 1 and are refused.
  if (signature_len == 0 || values.size() % signature_len != 0) raise_value_error(msg::kFlatSignaturesLength);
  FloatRows rows;
  rows.dims = static_cast<std::size_t>(signature_len);
  // The values are copied into rows, so dbscan_labels reads only memory owned here while
  // allow_threads has the lock released.
  rows.values.assign(values.begin(), values.end());
  // unwrap turns a failed Result from dbscan_labels into a Python exception; otherwise there is
  // one label per row.
  std::vector<std::int64_t> labels = unwrap(allow_threads(
      [&] { return dbscan_labels(rows, epsilon, static_cast<std::size_t>(min_cluster_size)); }));
  return numpy_from_vector(std::move(labels));
}

}  // namespace
}  // namespace trakelo::py
