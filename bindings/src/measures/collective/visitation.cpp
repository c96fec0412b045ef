// visitation_distances, visitation_distances_km (lock kept, rows on the
// pool), bin_visitation_law_arrow and aggregate_visitation_cells_arrow (lock
// released for the kernels).
#include "measures/collective/visitation.h"

#include "factorization/grouping_args.h"
#include "factorization/grouping_codes.h"
#include "layout/trajectory_args.h"
#include "measures/collective/py_messages.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/py_helpers.h"
#include "utils/py_lists.h"
#include "utils/sequence_args.h"

namespace trakelo::py {

namespace {

// Argument names for the four distance columns, in the same order as cols, so a type error names
// the right argument.
constexpr const char* kDistanceNames[4] = {"home_latitudes", "home_longitudes", "location_latitudes",
                                           "location_longitudes"};

// Runs the distance kernel on the calling thread with the lock held and returns a Python list of
// floats. A kernel error is raised before any list is built.
PyObject* distances_list(std::vector<double> (&cols)[4]) {
  std::vector<double> d = unwrap(visitation_distances_km(cols[0], cols[1], cols[2], cols[3]));
  return float_list(d);
}

TRAKELO_FUNCTION(visitation_distances, "visitation_distances(home_latitudes, home_longitudes, location_latitudes, location_longitudes)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  auto arrays = import_arrays<4>(a);
  // Copied into owned vectors so that this function and the sequence form can share
  // distances_list.
  std::vector<double> cols[4];
  for (std::size_t i = 0; i < 4; ++i) {
    // Each column must be Float64, and the error names the argument from kDistanceNames.
    auto v = f64_values(as_f64_array(*arrays[i], kDistanceNames[i]));
    cols[i].assign(v.begin(), v.end());
  }
  return distances_list(cols);
}

TRAKELO_FUNCTION(visitation_distances_km, "visitation_distances_km(home_latitudes, home_longitudes, location_latitudes, location_longitudes)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  std::vector<double> cols[4];
  // Here each argument is a Python sequence of floats rather than an Arrow array, and sequence_f64
  // converts it.
  for (int i = 0; i < 4; ++i) cols[i] = sequence_f64(a[i], kDistanceNames[i]);
  return distances_list(cols);
}

// Returns a tuple of two Arrow Float64 arrays: the log-bin centres of r*f and the averaged
// densities.
TRAKELO_FUNCTION(bin_visitation_law_arrow, "bin_visitation_law_arrow(user_ids, location_ids, r_km, f, n_bins, distance_bin_width_km)\n--\n\nBin the visitation law: distinct users per location, distance ring and frequency as densities averaged in log bins of r*f.") {
  auto a = bind(args, nargs, kwnames);
  auto [users, locations, r_arr, f_arr] = import_arrays<4>(a);
  const std::uint64_t n_bins = arg_u64(a[4], "n_bins");
  const double width = arg_f64(a[5], "distance_bin_width_km");
  const auto r = f64_values(as_f64_array(*r_arr, "r_km"));
  const auto f = f64_values(as_f64_array(*f_arr, "f"));
  // Refused by type alone, so before the lock is released is the same as after.
  const TypeId user_key = require_factorizable(*users);
  const TypeId location_key = require_factorizable(*locations);
  auto result = allow_threads([&]() -> Result<VisitationLaw> {
    // Grouping codes are built inside the released section. Failures are returned as a Result
    // rather than raised, because setting a Python error needs the lock.
    auto user_codes = codes_for_grouping(users->view(), user_key);
    if (!user_codes.ok()) return fail(user_codes.error());
    auto location_codes = codes_for_grouping(locations->view(), location_key);
    if (!location_codes.ok()) return fail(location_codes.error());
    // r and f are spans into the imported Float64 arrays, and the kernel reads them in place.
    return bin_visitation_law_impl(user_codes.value(), location_codes.value(), r, f, n_bins, width);
  });
  VisitationLaw law = unwrap(std::move(result));
  // Each Ref owns its array, so if the second conversion or the tuple packing fails, the arrays
  // already built are released.
  Ref centres(check(f64_results_into_arrow(std::move(law.centres))));
  Ref densities(check(f64_results_into_arrow(std::move(law.densities))));
  return check(PyTuple_Pack(2, centres.get(), densities.get()));
}

// Returns six parallel Arrow arrays with one row per (user, cell) record: users, cells, row
// counts, distinct days, first latitude and first longitude.
TRAKELO_FUNCTION(aggregate_visitation_cells_arrow, "aggregate_visitation_cells_arrow(user_codes, h3_cells, timestamps_ms, lats, lngs)\n--\n\nAggregate rows into one record per (user, H3 cell): row count, distinct UTC days and first coordinates.") {
  auto a = bind(args, nargs, kwnames);
  auto [u, c, t, la, lo] = import_arrays<5>(a);
  // Users must be UInt32, cells UInt64 and timestamps Int64. All five are views that the kernel
  // reads in place with the lock released.
  const auto users = values_of<std::uint32_t>(as_u32_array(*u, "user_codes"));
  const auto cells = values_of<std::uint64_t>(as_u64_array(*c, "h3_cells"));
  const auto ms = values_of<std::int64_t>(as_i64_array(*t, "timestamps_ms"));
  const auto lats = f64_values(as_f64_array(*la, "lats"));
  const auto lngs = f64_values(as_f64_array(*lo, "lngs"));
  auto result = allow_threads([&] { return aggregate_visitation_cells_impl(users, cells, ms, lats, lngs); });
  VisitationCells v = unwrap(std::move(result));
  Ref r0(check(u32_results_into_arrow(std::move(v.users))));
  Ref r1(check(u64_results_into_arrow(std::move(v.cells))));
  Ref r2(check(u64_results_into_arrow(std::move(v.rows))));
  Ref r3(check(f64_results_into_arrow(std::move(v.days))));
  Ref r4(check(f64_results_into_arrow(std::move(v.first_lat))));
  Ref r5(check(f64_results_into_arrow(std::move(v.first_lng))));
  return check(PyTuple_Pack(6, r0.get(), r1.get(), r2.get(), r3.get(), r4.get(), r5.get()));
}

}  // namespace
}  // namespace trakelo::py
