// factorize_arrow: dense 32-bit codes of any supported Arrow column.
#include "factorization/factorize.h"

#include "factorization/py_messages.h"
#include "utils/arrow_bridge.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/py_helpers.h"

namespace trakelo::py {
namespace {

std::string key_type_display(const ParsedType& t) {
  ParsedType key;
  key.id = t.index_id;
  key.format = t.format;
  return key.display();
}

TRAKELO_FUNCTION(factorize_arrow, "factorize_arrow(values, sort=False)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  const bool sort = arg_bool(a.value(1), "sort");
  Array values = extract_arrow_array(a[0], "values");
  const ParsedType& type = values->parsed_type();
  const TypeId key = type.id == TypeId::Dictionary ? type.index_id : TypeId::Other;
  // Unsupported types are refused before any row is read.
  const FactorizeSupport support = factorization_support(values->view(), key);
  if (support == FactorizeSupport::UnsupportedType)
    raise_value_error(msg::unsupported_factorization_type(type.display()));
  if (support == FactorizeSupport::UnsupportedKey)
    raise_value_error(msg::unsupported_factorization_key(key_type_display(type)));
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
