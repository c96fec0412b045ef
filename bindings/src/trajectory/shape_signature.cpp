// trajectory_shape_signatures.
#include "trajectory/shape_signature.h"

#include "trajectory/py_messages.h"
#include "utils/binder.h"
#include "utils/numpy_bridge.h"
#include "utils/py_helpers.h"
#include "utils/sequence_args.h"

namespace trakelo::py {
namespace {

// Every item is checked to be a pair of one-dimensional float64 arrays
// before any is copied.
std::vector<LatLngSequence> copy_trajectories(PyObject* obj) {
  constexpr const char* kName = "trajectories";
  // items holds the sequence as a tuple for the whole function; the items and arrays borrowed from
  // it in both loops depend on it staying alive.
  Ref items = sequence_tuple(obj, kName);
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  std::vector<std::pair<PyArrayObject*, PyArrayObject*>> arrays;
  arrays.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(items.get(), i);
    // Each item is checked to be a pair before PyTuple_GET_ITEM indexes 0 and 1, because that
    // macro does no checking of its own.
    require_pair(item, kName);
    // Both arrays of a pair are reported under the name "trajectories", whichever one fails.
    arrays.emplace_back(borrow_numpy_1d(PyTuple_GET_ITEM(item, 0), NPY_FLOAT64, kName),
                        borrow_numpy_1d(PyTuple_GET_ITEM(item, 1), NPY_FLOAT64, kName));
  }
  // One LatLngSequence per item, in input order; the second loop runs only once every pair has
  // passed its checks.
  std::vector<LatLngSequence> out(arrays.size());
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    const auto lats = numpy_span<double>(arrays[i].first);
    const auto lngs = numpy_span<double>(arrays[i].second);
    out[i].lats.assign(lats.begin(), lats.end());
    out[i].lngs.assign(lngs.begin(), lngs.end());
  }
  return out;
}

TRAKELO_FUNCTION(trajectory_shape_signatures,
                 "trajectory_shape_signatures(trajectories, depth)\n--\n\n"
                 "Distance-geometry shape signatures of whole trajectories. `trajectories` is a list of independent "
                 "whole sequences, each a (lats, lngs) tuple of float64 NumPy arrays in degrees, not one grouped "
                 "layout. At every level N = 1..depth a trajectory is cut into N pieces of equal arc length and the "
                 "N chord lengths between the cut points, divided by its total length, are recorded. The result is "
                 "flat and row-major, one trajectory's depth*(depth+1)/2 values per contiguous chunk; reshape it to "
                 "(n_trajectories, depth*(depth+1)/2).") {
  auto a = bind(args, nargs, kwnames);
  // Types first, then the depth, then the copies.
  const std::uint64_t depth = arg_u64(a[1], "depth");
  // The copies are made before allow_threads, so the kernel reads only vectors owned by this call
  // while the lock is released.
  std::vector<LatLngSequence> trajectories = copy_trajectories(a[0]);
  // unwrap raises the kernel's error if it failed. Otherwise each trajectory contributes 1 + 2 +
  // ... + depth values; for depth 3 that is 6, so two trajectories give 12 values.
  std::vector<double> out = unwrap(allow_threads(
      [&] { return batch_distance_geometry_signatures(trajectories, static_cast<std::size_t>(depth)); }));
  return numpy_from_vector(std::move(out));
}

}  // namespace
}  // namespace trakelo::py
