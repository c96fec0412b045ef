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

PyObject* indexed_reduction(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                            IndexedKernel kernel) {
  static const char* const names[] = {"latitudes", "longitudes", "indices", "ends"};
  auto a = bind(fname, args, nargs, kwnames, names, 4);
  Array lat = import_array(a[0]);
  Array lon = import_array(a[1]);
  Array idx = import_array(a[2]);
  Array ends = import_array(a[3]);
  const IndexedCoordinateViews in = indexed_coordinates_in_place(*lat, *lon, *idx, *ends);
  auto result = allow_threads([&] { return kernel(in.latitudes, in.longitudes, in.indices, in.ends, in.mask()); });
  return f64_results_into_arrow(unwrap(std::move(result)));
}

PyObject* presorted_reduction(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                              PresortedKernel kernel) {
  static const char* const names[] = {"latitudes", "longitudes", "ends"};
  auto a = bind(fname, args, nargs, kwnames, names, 3);
  Array lat_a = import_array(a[0]);
  Array lon_a = import_array(a[1]);
  Array ends_a = import_array(a[2]);
  const IndexedCoordinates in = prepare_presorted_coordinate_arrow(*lat_a, *lon_a, *ends_a);
  auto result = allow_threads([&] { return kernel(in.latitudes, in.longitudes, in.ends); });
  return f64_results_into_arrow(unwrap(std::move(result)));
}

TRAKELO_FUNCTION(total_distance_indexed, "total_distance_indexed(latitudes, longitudes, indices, ends)\n--\n\n") {
  return indexed_reduction("total_distance_indexed", args, nargs, kwnames, &total_distance_indexed_impl);
}

TRAKELO_FUNCTION(maximum_distance_indexed, "maximum_distance_indexed(latitudes, longitudes, indices, ends)\n--\n\n") {
  return indexed_reduction("maximum_distance_indexed", args, nargs, kwnames, &maximum_distance_indexed_impl);
}

TRAKELO_FUNCTION(total_distance_presorted, "total_distance_presorted(latitudes, longitudes, ends)\n--\n\n") {
  return presorted_reduction("total_distance_presorted", args, nargs, kwnames, &total_distance_presorted_impl);
}

TRAKELO_FUNCTION(maximum_distance_presorted, "maximum_distance_presorted(latitudes, longitudes, ends)\n--\n\n") {
  return presorted_reduction("maximum_distance_presorted", args, nargs, kwnames, &maximum_distance_impl);
}

TRAKELO_FUNCTION(max_distance_from_point_indexed,
                 "max_distance_from_point_indexed(home_lats, home_lngs, latitudes, longitudes, indices, ends)\n--\n\n") {
  static const char* const names[] = {"home_lats", "home_lngs", "latitudes", "longitudes", "indices", "ends"};
  auto a = bind("max_distance_from_point_indexed", args, nargs, kwnames, names, 6);
  Array glat = import_array(a[0]);
  Array glon = import_array(a[1]);
  Array lat = import_array(a[2]);
  Array lon = import_array(a[3]);
  Array idx = import_array(a[4]);
  Array ends = import_array(a[5]);
  auto result =
      run_indexed_group_coordinate_arrow(*glat, *glon, *lat, *lon, *idx, *ends, [&](const IndexedCoordinates& in) {
        return max_distance_from_point_indexed_impl(in.group_latitudes, in.group_longitudes, in.latitudes,
                                                    in.longitudes, in.indices, in.ends, in.mask());
      });
  return f64_results_into_arrow(unwrap(std::move(result)));
}

TRAKELO_FUNCTION(max_distance_from_point_presorted,
                 "max_distance_from_point_presorted(home_lats, home_lngs, latitudes, longitudes, ends)\n--\n\n") {
  static const char* const names[] = {"home_lats", "home_lngs", "latitudes", "longitudes", "ends"};
  auto a = bind("max_distance_from_point_presorted", args, nargs, kwnames, names, 5);
  Array glat = import_array(a[0]);
  Array glon = import_array(a[1]);
  Array lat = import_array(a[2]);
  Array lon = import_array(a[3]);
  Array ends = import_array(a[4]);
  auto result =
      run_presorted_group_coordinate_arrow(*glat, *glon, *lat, *lon, *ends, [&](const IndexedCoordinates& in) {
        return max_distance_from_point_from_ends_impl(in.group_latitudes, in.group_longitudes, in.latitudes,
                                                      in.longitudes, in.ends, in.mask());
      });
  return f64_results_into_arrow(unwrap(std::move(result)));
}

}  // namespace
}  // namespace trakelo::py
