// Flattened per-group lists as Python sees them: (uint64 NumPy starts,
// uint64 NumPy ends, Float64 Arrow values).
#pragma once

#include "utils/flat_lists.h"
#include "utils/python.h"

namespace trakelo::py {

PyObject* flat_lists_into_python(FlatGroupLists&& lists);

}  // namespace trakelo::py
