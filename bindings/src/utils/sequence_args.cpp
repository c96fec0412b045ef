/*
 * Converts Python sequence arguments into C++ vectors of doubles, unsigned integers, number pairs
 * or row ranges. Each entry point first copies the argument into a tuple with fast_sequence, then
 * converts the tuple's items in order. An item that fails stops the walk, and the Python error is
 * rethrown with the parameter name attached.
 */
#include "utils/sequence_args.h"

#include "utils/binder.h"
#include "utils/py_messages.h"

namespace trakelo::py {

namespace {

// The items as a tuple: immutable, so an item's conversion cannot change the
// sequence being walked.
Ref fast_sequence(PyObject* obj, const char* name) {
  // A str passes PySequence_Check, so it is rejected by name to keep "abc" from being read as
  // three items.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, msg::kCannotConvertFmt, Py_TYPE(obj)->tp_name, "Sequence");
    rethrow_argument_error(name);
  }
  // A list is copied into a new tuple, and a tuple argument comes back as a new reference to
  // itself.
  Ref fast(PySequence_Tuple(obj));
  if (!fast) rethrow_argument_error(name);
  return fast;
}

}  // namespace

Ref sequence_tuple(PyObject* obj, const char* name) { return fast_sequence(obj, name); }

namespace {

double item_f64(PyObject* item, const char* name) {
  const double v = PyFloat_AsDouble(item);
  // -1.0 is both a valid value and the error marker, so only a pending exception marks a failure.
  if (v == -1.0 && PyErr_Occurred()) rethrow_argument_error(name);
  return v;
}

}  // namespace

std::vector<double> sequence_f64(PyObject* obj, const char* name) {
  Ref fast = fast_sequence(obj, name);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  PyObject** items = PySequence_Fast_ITEMS(fast.get());
  // The vector is sized once from n, and every slot is overwritten in the loop below.
  std::vector<double> out(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = item_f64(items[i], name);
  return out;
}

std::vector<std::uint64_t> sequence_u64(PyObject* obj, const char* name) {
  Ref fast = fast_sequence(obj, name);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  PyObject** items = PySequence_Fast_ITEMS(fast.get());
  std::vector<std::uint64_t> out(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = arg_u64(items[i], name);
  return out;
}

std::vector<std::pair<double, double>> sequence_f64_pairs(PyObject* obj, const char* name) {
  Ref fast = fast_sequence(obj, name);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  PyObject** items = PySequence_Fast_ITEMS(fast.get());
  std::vector<std::pair<double, double>> out(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = items[i];
    if (!PyTuple_Check(item)) {
      PyErr_Format(PyExc_TypeError, msg::kCannotConvertFmt, Py_TYPE(item)->tp_name, "tuple");
      rethrow_argument_error(name);
    }
    // For example, (1.0,) or (1.0, 2.0, 3.0) fails here with a TypeError whose text comes from
    // pair_length.
    if (PyTuple_GET_SIZE(item) != 2) {
      PyErr_SetString(PyExc_TypeError, msg::pair_length(static_cast<std::size_t>(PyTuple_GET_SIZE(item))).c_str());
      rethrow_argument_error(name);
    }
    out[static_cast<std::size_t>(i)] = {item_f64(PyTuple_GET_ITEM(item, 0), name),
                                        item_f64(PyTuple_GET_ITEM(item, 1), name)};
  }
  return out;
}

std::vector<Range> sequence_ranges(PyObject* obj, const char* name) {
  Ref fast = fast_sequence(obj, name);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  PyObject** items = PySequence_Fast_ITEMS(fast.get());
  std::vector<Range> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = items[i];
    if (!PyTuple_Check(item)) {
      PyErr_Format(PyExc_TypeError, msg::kCannotConvertFmt, Py_TYPE(item)->tp_name, "tuple");
      rethrow_argument_error(name);
    }
    const Py_ssize_t k = PyTuple_GET_SIZE(item);
    // Here a wrong length raises ValueError, while sequence_f64_pairs raises TypeError for the
    // same case.
    if (k != 2) raise_value_error(msg::pair_length(static_cast<std::size_t>(k)));
    const std::uint64_t s = arg_u64(PyTuple_GET_ITEM(item, 0), name);
    const std::uint64_t e = arg_u64(PyTuple_GET_ITEM(item, 1), name);
    // Start and end are checked as unsigned 64-bit values by arg_u64, then narrowed to size_t.
    out.emplace_back(static_cast<std::size_t>(s), static_cast<std::size_t>(e));
  }
  return out;
}

}  // namespace trakelo::py
