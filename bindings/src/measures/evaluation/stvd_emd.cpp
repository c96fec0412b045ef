// stvd_emd: the eight columns are checked for type with the lock held; the
// value checks, the candidate graph and the Sinkhorn iteration run with it
// released.
#include "measures/evaluation/stvd_sparse_sinkhorn.h"

#include "layout/trajectory_args.h"
#include "measures/evaluation/py_messages.h"
#include "utils/binder.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

TRAKELO_FUNCTION(stvd_emd, "stvd_emd(lats_a, lngs_a, times_a, weights_a, lats_b, lngs_b, times_b, weights_b, alpha=10.0, cyclical_period=1440.0, reg=0.01, max_iter=200, tol=None)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  auto cols = import_arrays<8>(a);
  const double alpha = arg_f64(a.value(8), "alpha");
  const double period = arg_f64(a.value(9), "cyclical_period");
  SinkhornSettings settings;
  settings.reg = arg_f64(a.value(10), "reg");
  settings.max_iter = arg_u64(a.value(11), "max_iter");
  if (a[12] && !is_none(a[12])) settings.tol = arg_f64(a[12], "tol");
  static constexpr const char* kNames[8] = {"lats_a", "lngs_a", "times_a", "weights_a",
                                            "lats_b", "lngs_b", "times_b", "weights_b"};
  std::span<const double> v[8];
  for (std::size_t i = 0; i < 8; ++i) v[i] = f64_values(as_f64_array(*cols[i], kNames[i]));
  const WeightedVisits side_a{v[0], v[1], v[2], v[3]};
  const WeightedVisits side_b{v[4], v[5], v[6], v[7]};
  auto result = allow_threads(
      [&] { return sparse_stvd_emd_impl(side_a, side_b, alpha, period, settings, CandidateSearchConfig{}); });
  const StvdCost out = unwrap(std::move(result));
  // Warned before the result exists: a warning turned into an error leaves
  // nothing to release.
  if (!out.converged) {
    const std::string text = msg::sinkhorn_unconverged_warning(settings.max_iter, out.marginal_error, out.relative_error);
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) throw_error_already_set();
  }
  return check(PyFloat_FromDouble(out.cost));
}

}  // namespace
}  // namespace trakelo::py
