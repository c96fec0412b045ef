// wasserstein, kullback_leibler_divergence, jensen_shannon. All three keep
// the interpreter lock and run on the calling thread.
#include "measures/evaluation/divergences.h"

#include "layout/trajectory_args.h"
#include "measures/evaluation/py_messages.h"
#include "utils/binder.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

// Both columns as exact Float64 without nulls, under the names the
// function's messages use, then the kernel's value as a Python float.
template <int N, class Kernel>
PyObject* divergence(const Args<N>& a, const char* name_a, const char* name_b, Kernel&& kernel) {
  auto [x, y] = import_arrays<2>(a);
  const ColumnView& cx = as_f64_array(*x, name_a);
  const ColumnView& cy = as_f64_array(*y, name_b);
  return check(PyFloat_FromDouble(unwrap(kernel(f64_values(cx), f64_values(cy)))));
}

TRAKELO_FUNCTION(wasserstein, "wasserstein(a, b)\n--\n\n") {
  return divergence(bind(args, nargs, kwnames), "a", "b", empirical_wasserstein_1d);
}

TRAKELO_FUNCTION(kullback_leibler_divergence, "kullback_leibler_divergence(a, b)\n--\n\nKullback-Leibler divergence KL(a || b) in nats of two histograms, each divided by its sum.") {
  return divergence(bind(args, nargs, kwnames), "true", "pred", trakelo::kullback_leibler_divergence);
}

TRAKELO_FUNCTION(jensen_shannon, "jensen_shannon(a, b)\n--\n\n") {
  return divergence(bind(args, nargs, kwnames), "a", "b", jensen_shannon_divergence);
}

}  // namespace
}  // namespace trakelo::py
