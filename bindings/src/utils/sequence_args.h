// Arguments taken as Python sequences (any object the interpreter reports as
// a sequence, a str excepted), converted item by item in order. A failure is
// a TypeError prefixed with the parameter name; an integer out of range is an
// OverflowError.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "utils/helpers.h"
#include "utils/python.h"

namespace trakelo::py {

// The items of a sequence argument (not a str) as a tuple, so converting an
// item cannot change what is walked.
Ref sequence_tuple(PyObject* obj, const char* name);
// TypeError unless `item` is a tuple of exactly two items.
void require_pair(PyObject* item, const char* name);


// item(element) for every element, in order (nested sequences nest calls).
template <class F>
auto sequence_map(PyObject* obj, const char* name, F&& item) {
  Ref fast = sequence_tuple(obj, name);
  const Py_ssize_t n = PyTuple_GET_SIZE(fast.get());
  std::vector<decltype(item(obj))> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(item(PyTuple_GET_ITEM(fast.get(), i)));
  return out;
}

std::vector<double> sequence_f64(PyObject* obj, const char* name);
std::vector<std::uint64_t> sequence_u64(PyObject* obj, const char* name);
// Items must be tuples of exactly two numbers.
std::vector<std::pair<double, double>> sequence_f64_pairs(PyObject* obj, const char* name);
// (start, end) row pairs: items must be tuples (TypeError otherwise) of exactly
// two non-negative integers (ValueError "expected tuple of length 2, but got
// tuple of length {}"; OverflowError for an integer out of range).
std::vector<Range> sequence_ranges(PyObject* obj, const char* name);

}  // namespace trakelo::py
