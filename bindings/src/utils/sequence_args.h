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

std::vector<double> sequence_f64(PyObject* obj, const char* name);
std::vector<std::uint64_t> sequence_u64(PyObject* obj, const char* name);
// Items must be tuples of exactly two numbers.
std::vector<std::pair<double, double>> sequence_f64_pairs(PyObject* obj, const char* name);
// (start, end) row pairs: items must be tuples (TypeError otherwise) of exactly
// two non-negative integers (ValueError "expected tuple of length 2, but got
// tuple of length {}"; OverflowError for an integer out of range).
std::vector<Range> sequence_ranges(PyObject* obj, const char* name);

}  // namespace trakelo::py
