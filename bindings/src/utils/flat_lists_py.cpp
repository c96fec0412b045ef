/*
 * Packs flattened per-group lists into a Python 3-tuple. Starts and ends become NumPy arrays and
 * values an Arrow array, all consuming the moved vectors.
 */
#include "utils/flat_lists_py.h"

#include "utils/arrow_result.h"
#include "utils/numpy_bridge.h"

namespace trakelo::py {

PyObject* flat_lists_into_python(FlatGroupLists&& lists) {
  Ref starts(numpy_from_vector(std::move(lists.starts)));
  Ref ends(numpy_from_vector(std::move(lists.ends)));
  Ref values(f64_results_into_arrow(std::move(lists.values)));
  return check(PyTuple_Pack(3, starts.get(), ends.get(), values.get()));
}

}  // namespace trakelo::py
