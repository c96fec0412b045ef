// uncorrelated_entropy_indexed: computed on the worker pool with the
// interpreter lock released.
#include "measures/individual/entropy.h"

#include "layout/trajectory_args.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/py_helpers.h"

namespace trakelo::py {
namespace {

TRAKELO_FUNCTION(uncorrelated_entropy_indexed,
                 "uncorrelated_entropy_indexed(latitudes, longitudes, indices, ends, normalize)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  // The four arrays are imported before normalize is read, so a bad array raises before a bad flag
  // would.
  auto [lat, lon, idx, ends] = import_arrays<4>(a);
  const bool normalize = arg_bool(a[4], "normalize");
  // The adapter checks the columns and layout, then calls the kernel with the valid-row mask built
  // from the coordinate columns.
  auto values = run_indexed_coordinate_arrow(*lat, *lon, *idx, *ends, [&](const IndexedCoordinates& in) {
    return uncorrelated_entropy_indexed_impl(in.latitudes, in.longitudes, in.mask(), in.indices, in.ends, normalize);
  });
  // unwrap raises the kernel's error as a Python exception; otherwise the values become an Arrow
  // Float64 array.
  return f64_results_into_arrow(unwrap(std::move(values)));
}

}  // namespace
}  // namespace trakelo::py
