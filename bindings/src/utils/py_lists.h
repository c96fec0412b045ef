// Python lists built from a kernel's vectors (results the module returns as
// plain lists rather than arrays).
#pragma once

#include <cstddef>
#include <span>

#include "utils/python.h"

namespace trakelo::py {

// A new list of convert(v) for every value, in order; convert returns a new
// reference or nullptr with an exception set.
template <class Values, class Convert>
PyObject* list_of(const Values& values, Convert&& convert) {
  Ref list(check(PyList_New(static_cast<Py_ssize_t>(values.size()))));
  for (std::size_t k = 0; k < values.size(); ++k)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), check(convert(values[k])));
  return list.release();
}

inline PyObject* float_list(std::span<const double> values) {
  return list_of(values, [](double v) { return PyFloat_FromDouble(v); });
}

}  // namespace trakelo::py
