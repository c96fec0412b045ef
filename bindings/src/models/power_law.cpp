// model_truncated_power_law_samples: seeded samples of the agents'
// waiting-time law, as a Python list (the interpreter lock stays held).
#include "models/power_law.h"

#include "utils/binder.h"
#include "utils/py_helpers.h"
#include "utils/py_lists.h"

namespace trakelo::py {
namespace {

TRAKELO_FUNCTION(model_truncated_power_law_samples,
                 "model_truncated_power_law_samples(xmin, alpha, lambda_, n, seed)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  const double xmin = arg_f64(a[0], "xmin");
  const double alpha = arg_f64(a[1], "alpha");
  const double lambda = arg_f64(a[2], "lambda_");
  const std::uint64_t n = arg_u64(a[3], "n");
  const std::uint64_t seed = arg_u64(a[4], "seed");
  const std::vector<double> samples = unwrap(truncated_power_law_samples(xmin, alpha, lambda, n, seed));
  return float_list(samples);
}

}  // namespace
}  // namespace trakelo::py
