// Binding-side refusal of identifier columns the factorization cannot
// code, with the messages naming their type.
#pragma once

#include "utils/arrow_bridge.h"

namespace trakelo::py {

// Raises ValueError for an unsupported column or dictionary key type;
// otherwise returns the dictionary key type (TypeId::Other for a plain
// column) to pass to the factorization.
TypeId require_factorizable(const ImportedArray& column);

}  // namespace trakelo::py
