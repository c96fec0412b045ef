// real_entropy_users and trajectory_predictability_batch: per-group location
// code sequences in the strict presorted layout.
#include "measures/individual/real_entropy.h"

#include "layout/validate.h"
#include "utils/binder.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

// Codes are copied: the computation runs without the lock.
std::vector<std::uint32_t> owned_codes(const ImportedArray& a, const char* name) {
  // as_u32_array rejects any other type, and name is used in its message.
  auto v = values_of<std::uint32_t>(as_u32_array(a, name));
  return {v.begin(), v.end()};
}

// Builds a list of values.size() slots and fills each with convert's new object; PyList_SET_ITEM
// steals that reference, and check raises if a conversion returns null.
template <class T, class Convert>
PyObject* to_list(const std::vector<T>& values, Convert&& convert) {
  Ref list(check(PyList_New(static_cast<Py_ssize_t>(values.size()))));
  for (std::size_t i = 0; i < values.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), check(convert(values[i])));
  return list.release();
}
// PyFloat_FromDouble already has the converter's shape, so it is passed directly.
PyObject* float_list(const std::vector<double>& v) { return to_list(v, PyFloat_FromDouble); }
PyObject* int_list(const std::vector<std::uint64_t>& v) {
  // The lambda widens each uint64 to unsigned long long for PyLong_FromUnsignedLongLong.
  return to_list(v, [](std::uint64_t x) { return PyLong_FromUnsignedLongLong(x); });
}

TRAKELO_FUNCTION(real_entropy_users, "real_entropy_users(location_ids, ends, normalized)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  Array ids_a = import_array(a[0]);
  Array ends_a = import_array(a[1]);
  const bool normalized = arg_bool(a[2], "normalized");
  std::vector<std::uint32_t> codes = owned_codes(*ids_a, "location_ids");
  // Ranges are built from ends, with codes.size() as the row count.
  std::vector<Range> ranges = ranges_from_ends(*ends_a, codes.size());
  // normalized goes straight to the kernel, and the result becomes a float list once the lock is
  // back.
  std::vector<double> out = allow_threads([&] { return real_entropy_users(codes, ranges, normalized); });
  return float_list(out);
}

TRAKELO_FUNCTION(trajectory_predictability_batch, "trajectory_predictability_batch(location_ids, ends)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  Array ids_a = import_array(a[0]);
  Array ends_a = import_array(a[1]);
  std::vector<std::uint32_t> codes = owned_codes(*ids_a, "location_ids");
  std::vector<Range> ranges = ranges_from_ends(*ends_a, codes.size());
  // The batch yields four columns, returned as a tuple of lists: entropy and predictability as
  // floats, and distinct and length as ints.
  PredictabilityColumns out = allow_threads([&] { return trajectory_predictability_batch(codes, ranges); });
  return tuple_of(Ref(float_list(out.entropy)),
                  Ref(float_list(out.predictability)),
                  Ref(int_list(out.distinct)),
                  Ref(int_list(out.length)));
}

}  // namespace
}  // namespace trakelo::py
