// fit_truncated_powerlaw_grid: the values are copied with the lock held;
// the fit runs with it released.
#include "measures/fitting/powerlaw.h"

#include "measures/fitting/py_messages.h"
#include "utils/binder.h"
#include "utils/numpy_bridge.h"
#include "utils/py_helpers.h"
#include "utils/py_lists.h"

namespace trakelo::py {

namespace {

// Returns a tuple of the four fitted parameters (c, x0, alpha, cutoff), the log-bin centres and
// the densities.
TRAKELO_FUNCTION(fit_truncated_powerlaw_grid, "fit_truncated_powerlaw_grid(values, n_bins)\n--\n\nFit a truncated power law C*(x0 + x)^-alpha*exp(-x/cutoff) to positive values by grid search on a log-binned density.") {
  auto a = bind(args, nargs, kwnames);
  // values must be a one-dimensional NumPy array of doubles.
  PyArrayObject* array = borrow_numpy_1d(a[0], NPY_DOUBLE, "values");
  const std::uint64_t n_bins = arg_u64(a[1], "n_bins");
  const auto view = numpy_span<double>(array);
  // Copied with the lock held, so the fit, which runs unlocked, never reads the NumPy buffer.
  const std::vector<double> values(view.begin(), view.end());
  auto result = allow_threads([&] { return fit_truncated_powerlaw_impl(values, n_bins); });
  PowerLawFit fit = unwrap(std::move(result));
  // The (dddd) format packs the four doubles into one Python tuple.
  Ref params(check(Py_BuildValue("(dddd)", fit.c, fit.x0, fit.alpha, fit.cutoff)));
  Ref centres(float_list(fit.centres));
  Ref densities(float_list(fit.densities));
  return check(PyTuple_Pack(3, params.get(), centres.get(), densities.get()));
}

}  // namespace
}  // namespace trakelo::py
