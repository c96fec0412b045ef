// number_of_visits_indexed and number_of_visits_presorted: row counts per
// group, computed on the calling thread with the interpreter lock held.
#include "measures/individual/visits.h"

#include "layout/trajectory_args.h"
#include "layout/validate.h"
#include "utils/binder.h"
#include "utils/numpy_bridge.h"
#include "utils/py_helpers.h"

namespace trakelo::py {
namespace {

// Counts the rows of each group and returns the counts as a NumPy array, for value-indexed and
// presorted layouts. Both functions check `ends` against n_values before counting. The indexed
// form also takes an optional boolean valid_rows mask. Only when a mask is given does it call
// visit_counts_indexed, which reads rows through `indices` and the mask. Without a mask, the
// counts come from `ends` alone.
TRAKELO_FUNCTION(number_of_visits_indexed, "number_of_visits_indexed(n_values, indices, ends, valid_rows=None)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  const std::uint64_t n_values = arg_u64(a[0], "n_values");
  Array indices_array = import_array(a[1]);
  Array ends_array = import_array(a[2]);
  PyArrayObject* mask_array = nullptr;
  // An absent valid_rows and an explicit None are handled the same way: no mask is borrowed and
  // mask_array stays null.
  if (a.given(3) && !is_none(a[3])) mask_array = borrow_numpy_1d(a[3], NPY_BOOL, "valid_rows");
  // Keeps the array alive for as long as its buffer is read.
  Ref mask_ref = Ref::borrow(reinterpret_cast<PyObject*>(mask_array));
  std::span<const std::uint8_t> mask;
  if (mask_array) mask = numpy_span<std::uint8_t>(mask_array);
  const std::vector<std::size_t> indices = as_slice(*indices_array);
  const std::vector<std::size_t> ends = as_slice(*ends_array);
  // Validation runs before either counting path, so a bad indices/ends pair raises even when no
  // mask is given and indices are never read.
  validate_indexed_ends(n_values, indices, ends);
  std::vector<std::uint64_t> counts =
      mask_array ? unwrap(visit_counts_indexed(indices, ends, mask)) : visit_counts_from_ends(ends);
  return numpy_from_vector(std::move(counts));
}

TRAKELO_FUNCTION(number_of_visits_presorted, "number_of_visits_presorted(n_values, ends)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  const std::uint64_t n_values = arg_u64(a[0], "n_values");
  Array ends_array = import_array(a[1]);
  const std::vector<std::size_t> ends = as_slice(*ends_array);
  // validate_ends returns an error value, and raise_if_error turns it into a Python exception
  // before any counting.
  raise_if_error(validate_ends(n_values, ends));
  return numpy_from_vector(visit_counts_from_ends(ends));
}

}  // namespace
}  // namespace trakelo::py
