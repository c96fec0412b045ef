// Positions at query times, indexed and presorted.
#include "trajectory/interpolate_at.h"

#include "trajectory/py_messages.h"
#include "trajectory/timed_args.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/config_class.h"
#include "utils/numpy_bridge.h"

namespace trakelo::py {
namespace {

// Accepted names for the method argument; lookup_method turns the text into a QueryMethod or
// raises.
const MethodName<QueryMethod> kQueryMethods[] = {{"linear", QueryMethod::Linear}, {"nearest", QueryMethod::Nearest}};

// Arguments shared by both twins: built while the lock is held, then read by reference inside the
// kernel lambda, which runs after the lock is released.
struct Query {
  std::vector<double> times;  // copied: the kernel runs without the lock
  QueryMethod method;
};

// query_times_s and method at arguments `first` and `first + 1`, checked in
// order: the array's type, the method's type, contiguity, the method's name.
template <int N>
Query query_args(const Args<N>& a, int first) {
  PyArrayObject* q = borrow_numpy_1d(a[first], NPY_FLOAT64, "query_times_s");
  const std::string method = arg_str(a[first + 1], "method");
  const std::span<const double> times = numpy_span<double>(q);
  return {{times.begin(), times.end()}, lookup_method("interpolate_at", kQueryMethods, method, /*escaped=*/true)};
}

// Unwraps the kernel's result, raising if it failed, and returns (latitudes, longitudes, found):
// Arrow float64 results for the positions and a NumPy bool array built from the found bytes.
PyObject* answers_tuple(Result<QueryAnswers>&& r) {
  QueryAnswers t = unwrap(std::move(r));
  Ref lat(f64_results_into_arrow(std::move(t.lat)));
  Ref lon(f64_results_into_arrow(std::move(t.lon)));
  Ref found(numpy_bool_from_bytes(std::move(t.found)));
  return check(PyTuple_Pack(3, lat.get(), lon.get(), found.get()));
}

// Arguments 0 to 4 are the columns, and query_times_s and method are arguments 5 and 6. The kernel
// receives IndexedCoordinates and adapts them with indexed_input.
TRAKELO_FUNCTION(interpolate_at_indexed,
                 "interpolate_at_indexed(latitudes, longitudes, timestamps_ms, sorted_indices, ends, query_times_s, "
                 "method)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  auto [lat, lon, ts, idx, ends] = import_arrays<5>(a);
  // The query is read after the five arrays are imported, so a bad column is reported before a bad
  // query argument.
  const Query q = query_args(a, 5);
  return answers_tuple(run_indexed_timed_coordinate_arrow_ms(*lat, *lon, *ts, *idx, *ends, [&](const IndexedCoordinates& in) {
    return interpolate_at_indexed_impl(indexed_input(in), q.times, q.method);
  }));
}

// The presorted twin has no sorted_indices, so the query arguments move down to 4 and 5;
// run_presorted_timed checks the columns with the lock held and calls the kernel without it.
TRAKELO_FUNCTION(interpolate_at_presorted,
                 "interpolate_at_presorted(latitudes, longitudes, timestamps_ms, ends, query_times_s, method)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  auto arrays = import_arrays<4>(a);
  const Query q = query_args(a, 4);
  return answers_tuple(run_presorted_timed(
      arrays, [&](const PresortedInput& in) { return interpolate_at_presorted_impl(in, q.times, q.method); }));
}

}  // namespace
}  // namespace trakelo::py
