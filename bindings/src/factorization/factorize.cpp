// factorize_arrow: dense 32-bit codes of any supported Arrow column.
#include "factorization/factorize.h"

#include "factorization/grouping_args.h"
#include "factorization/py_messages.h"
#include "utils/arrow_bridge.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/py_helpers.h"

namespace trakelo::py {
namespace {

TRAKELO_FUNCTION(factorize_arrow, "factorize_arrow(values, sort=False)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  const bool sort = arg_bool(a.value(1), "sort");
  Array values = extract_arrow_array(a[0], "values");
  // Unsupported types are refused before any row is read.
  const TypeId key = require_factorizable(*values);
  auto result = allow_threads([&] { return factorize_array(values->view(), key, sort); });
  FactorizedColumn f = unwrap(std::move(result));
  Ref codes(u32_results_into_arrow(std::move(f.codes)));
  if (!codes) throw_error_already_set();
  Ref first_rows(u64_results_into_arrow(std::move(f.first_rows)));
  if (!first_rows) throw_error_already_set();
  return check(PyTuple_Pack(2, codes.get(), first_rows.get()));
}

}  // namespace
}  // namespace trakelo::py
