// Argument checks and result tuples shared by the road-network bindings.
#pragma once

#include <cstddef>
#include <utility>

#include "road/nearest.h"
#include "utils/python.h"

namespace trakelo::py {

// ValueError with `message` (a "... must have the same length" text) unless the lengths agree.
void validate_equal_lengths(std::size_t a, std::size_t b, const char* message);

// A tuple of the objects the makers return (new references), made in order;
// the first failure raises and releases the ones already made.
template <class... Makers>
PyObject* result_tuple(Makers&&... makers) {
  Ref items[] = {Ref(check(makers()))...};
  PyObject* t = check(PyTuple_New(sizeof...(Makers)));
  for (std::size_t i = 0; i < sizeof...(Makers); ++i) PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), items[i].release());
  return t;
}

// (rows as Int64, distances as Float64) after the maximum distance applies.
PyObject* nearest_result(NearestPoints&& r, double max_distance_m);

}  // namespace trakelo::py
