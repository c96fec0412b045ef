// model_gravity_flows_arrow, model_gravity_matrix_numpy and
// model_gravity_od_row_numpy. Only the Arrow form releases the interpreter
// lock (for the matrix); the NumPy forms read their arrays in place with the
// lock held while the pool computes.
#include "models/gravity.h"

#include "models/agent_args.h"

#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/numpy_bridge.h"
#include "utils/py_helpers.h"

namespace trakelo::py {
namespace {

// Evaluates the gravity model in three bindings. The Arrow flows form and the NumPy matrix form
// take four float64 columns (latitudes, longitudes, relevances, tot_outflows) plus gravity_type
// and out_format strings. The Arrow form computes the whole matrix with the lock released, then
// keeps only the positive entries as three Arrow arrays (origins, destinations, values). The NumPy
// matrix form returns the whole matrix. The OD-row form computes a single origin's row from three
// columns without outflows. Every form reads the gravity parameters at positions 4..7 through
// gravity_params, and deterrence_type must stay alive because the params hold a view into it.
TRAKELO_FUNCTION(model_gravity_flows_arrow,
                 "model_gravity_flows_arrow(latitudes, longitudes, relevances, tot_outflows, deterrence_type, deterrence_arg, "
                 "origin_exp, destination_exp, gravity_type, out_format)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  Array columns[4];
  for (int i = 0; i < 4; ++i) columns[i] = import_array(a[i]);
  std::string deterrence_type;
  const GravityParams params = gravity_params(a, 4, deterrence_type);
  const std::string gravity_type = arg_str(a[8], "gravity_type");
  const std::string out_format = arg_str(a[9], "out_format");
  std::span<const double> cols[4];
  // Every conversion finishes before allow_threads, so type errors are raised while the lock is
  // held. The spans stay readable because `columns` owns the imported arrays for the whole call.
  for (int i = 0; i < 4; ++i) cols[i] = f64_values(as_f64_array(*columns[i], a.name(i)));
  auto matrix = allow_threads(
      [&] { return gravity_matrix_impl(cols[0], cols[1], cols[2], cols[3], params, gravity_type, out_format); });
  UninitVector<double> values = unwrap(std::move(matrix));
  // The latitude count is the row length; for 3 locations the 9 values give one (origin,
  // destination, value) triple for each positive entry.
  PositiveEntries<std::uint64_t> flows = positive_matrix_entries(values, cols[0].size());
  // Swapping with an empty vector frees the dense matrix before the three Arrow arrays are built.
  UninitVector<double>().swap(values);
  Ref o(check(u64_results_into_arrow(std::move(flows.origins))));
  Ref d(check(u64_results_into_arrow(std::move(flows.destinations))));
  Ref v(check(f64_results_into_arrow(std::move(flows.values))));
  return PyTuple_Pack(3, o.get(), d.get(), v.get());
}

TRAKELO_FUNCTION(model_gravity_matrix_numpy,
                 "model_gravity_matrix_numpy(latitudes, longitudes, relevances, tot_outflows, deterrence_type, deterrence_arg, "
                 "origin_exp, destination_exp, gravity_type, out_format)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  PyArrayObject* arrays[4];
  for (int i = 0; i < 4; ++i) arrays[i] = borrow_numpy_1d(a[i], NPY_FLOAT64, a.name(i));
  std::string deterrence_type;
  const GravityParams params = gravity_params(a, 4, deterrence_type);
  const std::string gravity_type = arg_str(a[8], "gravity_type");
  const std::string out_format = arg_str(a[9], "out_format");
  std::span<const double> cols[4];
  for (int i = 0; i < 4; ++i) cols[i] = numpy_span<double>(arrays[i]);
  return numpy_from_vector(
      unwrap(gravity_matrix_impl(cols[0], cols[1], cols[2], cols[3], params, gravity_type, out_format)));
}

TRAKELO_FUNCTION(model_gravity_od_row_numpy,
                 "model_gravity_od_row_numpy(origin, latitudes, longitudes, relevances, deterrence_type, "
                 "deterrence_arg, origin_exp, destination_exp)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  // origin takes position 0, so the columns sit at 1..3 and the gravity parameters still start at
  // position 4.
  const std::uint64_t origin = arg_u64(a[0], "origin");
  PyArrayObject* arrays[3];
  // a.name(i + 1) gives each column's error message its own parameter name.
  for (int i = 0; i < 3; ++i) arrays[i] = borrow_numpy_1d(a[i + 1], NPY_FLOAT64, a.name(i + 1));
  std::string deterrence_type;
  const GravityParams params = gravity_params(a, 4, deterrence_type);
  std::span<const double> cols[3];
  for (int i = 0; i < 3; ++i) cols[i] = numpy_span<double>(arrays[i]);
  return numpy_from_vector(unwrap(gravity_od_row_impl(origin, cols[0], cols[1], cols[2], params)));
}

}  // namespace
}  // namespace trakelo::py
