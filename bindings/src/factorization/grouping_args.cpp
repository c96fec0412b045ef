/*
 * Checks that a column can be factorized and turns a refusal into a ValueError naming the column
 * type or, for a dictionary column, its key type, which key_type_display builds from the index
 * type and the column's format.
 */
#include "factorization/grouping_args.h"

#include "factorization/factorize.h"
#include "factorization/py_messages.h"
#include "utils/python.h"

namespace trakelo::py {

namespace {

std::string key_type_display(const ParsedType& t) {
  ParsedType key;
  key.id = t.index_id;
  key.format = t.format;
  return key.display();
}

}  // namespace

TypeId require_factorizable(const ImportedArray& column) {
  const ParsedType& type = column.parsed_type();
  // Only dictionary columns carry a key type; any other column passes TypeId::Other, and the
  // caller receives that same value.
  const TypeId key = type.id == TypeId::Dictionary ? type.index_id : TypeId::Other;
  const FactorizeSupport support = factorization_support(column.view(), key);
  if (support == FactorizeSupport::UnsupportedType)
    raise_value_error(msg::unsupported_factorization_type(type.display()));
  if (support == FactorizeSupport::UnsupportedKey)
    raise_value_error(msg::unsupported_factorization_key(key_type_display(type)));
  return key;
}

}  // namespace trakelo::py
