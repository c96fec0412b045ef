// Message table of the evaluation bindings. The kernels' texts live in
// core/src/measures/evaluation/messages.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "measures/evaluation/messages.h"
#include "utils/py_messages.h"

namespace trakelo::msg {

// Common part of links and commuters.
inline std::string weight_not_float64(std::string_view name) {
  return std::string(name) + " must be an Arrow float64 array";
}
inline constexpr const char* kValuesANotFloat64 = "values_a must be float64";
inline constexpr const char* kValuesBNotFloat64 = "values_b must be float64";

// Spatio-temporal visitation distance: a run without tol that ended with the
// marginals far from the weights (a RuntimeWarning; `relative` is a fraction).
inline std::string sinkhorn_unconverged_warning(std::uint64_t iterations, float error, float relative) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.3g (%.3g%% of the largest normalised weight)", static_cast<double>(error),
                static_cast<double>(relative) * 100.0);
  return sinkhorn_not_converged(iterations) + ": largest marginal error " + buf +
         "; the cost is not reliable, raise max_iter or reg";
}

}  // namespace trakelo::msg
