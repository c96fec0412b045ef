// total_distance_*, maximum_distance_* and max_distance_from_point_*.
#include "measures/individual/distances.h"

#include "layout/trajectory_args.h"
#include "layout/coordinate_args.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

using IndexedKernel = Result<std::vector<double>> (*)(std::span<const double>, std::span<const double>,
                                                      std::span<const std::size_t>, std::span<const std::size_t>,
                                                      std::span<const std::uint8_t>);
using PresortedKernel = Result<std::vector<double>> (*)(std::span<const double>, std::span<const double>,
                                                        std::span<const std::size_t>);

// run_indexed_coordinates checks the four columns. The lambda then maps its views, including the
// row mask, onto the kernel's parameters.
PyObject* indexed_reduction(const Binding<4>& bind, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                            IndexedKernel kernel) {
  auto result = run_indexed_coordinates(bind(args, nargs, kwnames), [&](const IndexedCoordinateViews& in) {
    return kernel(in.latitudes, in.longitudes, in.indices, in.ends, in.mask());
  });
  // unwrap raises a column or kernel error before any Arrow array is built. The per-group values
  // come back as one Float64 array.
  return f64_results_into_arrow(unwrap(std::move(result)));
}

// Works like indexed_reduction for the presorted layout, where no indices are passed and ends
// alone describes the groups.
PyObject* presorted_reduction(const Binding<3>& bind, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                              PresortedKernel kernel) {
  auto result = run_presorted_coordinates(bind(args, nargs, kwnames), [&](const IndexedCoordinates& in) {
    return kernel(in.latitudes, in.longitudes, in.ends);
  });
  return f64_results_into_arrow(unwrap(std::move(result)));
}

TRAKELO_FUNCTION(total_distance_indexed, "total_distance_indexed(latitudes, longitudes, indices, ends)\n--\n\n") {
  // Each entry point passes its own Binding and a core kernel, whose signature must match
  // IndexedKernel or PresortedKernel.
  return indexed_reduction(bind, args, nargs, kwnames, &total_distance_indexed_impl);
}

TRAKELO_FUNCTION(maximum_distance_indexed, "maximum_distance_indexed(latitudes, longitudes, indices, ends)\n--\n\n") {
  return indexed_reduction(bind, args, nargs, kwnames, &maximum_distance_indexed_impl);
}

TRAKELO_FUNCTION(total_distance_presorted, "total_distance_presorted(latitudes, longitudes, ends)\n--\n\n") {
  return presorted_reduction(bind, args, nargs, kwnames, &total_distance_presorted_impl);
}

TRAKELO_FUNCTION(maximum_distance_presorted, "maximum_distance_presorted(latitudes, longitudes, ends)\n--\n\n") {
  return presorted_reduction(bind, args, nargs, kwnames, &maximum_distance_impl);
}

TRAKELO_FUNCTION(max_distance_from_point_indexed,
                 "max_distance_from_point_indexed(home_lats, home_lngs, latitudes, longitudes, indices, ends)\n--\n\n") {
  // Six columns: a reference point per group (home_lats and home_lngs), then the row coordinates,
  // indices and ends.
  auto [glat, glon, lat, lon, idx, ends] = import_arrays<6>(bind(args, nargs, kwnames));
  auto result =
      run_indexed_group_coordinate_arrow(*glat, *glon, *lat, *lon, *idx, *ends, [&](const IndexedCoordinates& in) {
        // The kernel gets the group points, the row coordinates, the layout and the row mask. Its
        // Float64 values become one Arrow array.
        return max_distance_from_point_indexed_impl(in.group_latitudes, in.group_longitudes, in.latitudes,
                                                    in.longitudes, in.indices, in.ends, in.mask());
      });
  return f64_results_into_arrow(unwrap(std::move(result)));
}

TRAKELO_FUNCTION(max_distance_from_point_presorted,
                 "max_distance_from_point_presorted(home_lats, home_lngs, latitudes, longitudes, ends)\n--\n\n") {
  // The presorted form takes the same columns without indices, and the kernel gets no index span.
  auto [glat, glon, lat, lon, ends] = import_arrays<5>(bind(args, nargs, kwnames));
  auto result =
      run_presorted_group_coordinate_arrow(*glat, *glon, *lat, *lon, *ends, [&](const IndexedCoordinates& in) {
        return max_distance_from_point_from_ends_impl(in.group_latitudes, in.group_longitudes, in.latitudes,
                                                      in.longitudes, in.ends, in.mask());
      });
  return f64_results_into_arrow(unwrap(std::move(result)));
}

}  // namespace
}  // namespace trakelo::py
