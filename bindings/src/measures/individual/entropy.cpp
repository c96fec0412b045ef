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
  Array lat = import_array(a[0]);
  Array lon = import_array(a[1]);
  Array idx = import_array(a[2]);
  Array ends = import_array(a[3]);
  const bool normalize = arg_bool(a[4], "normalize");
  const IndexedCoordinates in = prepare_indexed_coordinate_arrow(*lat, *lon, *idx, *ends);
  auto values = allow_threads([&] {
    return uncorrelated_entropy_indexed_impl(in.latitudes, in.longitudes, in.mask(), in.indices, in.ends, normalize);
  });
  return f64_results_into_arrow(unwrap(std::move(values)));
}

}  // namespace
}  // namespace trakelo::py
