// NumPy through its C API, imported once by module initialisation (never
// lazily: the module runs without the global lock on free-threaded Python).
#pragma once

#include "utils/python.h"

#define PY_ARRAY_UNIQUE_SYMBOL trakelo_ARRAY_API
#ifndef TRAKELO_NUMPY_IMPL
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <cstdint>
#include <span>
#include <vector>

#include "utils/py_messages.h"

namespace trakelo::py {

// Called by module initialisation: imports NumPy's C API. When NumPy cannot
// be imported the module still loads and ensure_numpy raises that error.
// 0, or -1 with an exception set.
int import_numpy_api();
// Throws with the import's error set (an ImportError) when NumPy is unavailable.
void ensure_numpy();

template <class T>
constexpr int numpy_type_of() {
  if constexpr (std::is_same_v<T, double>) return NPY_FLOAT64;
  else if constexpr (std::is_same_v<T, float>) return NPY_FLOAT32;
  else if constexpr (std::is_same_v<T, std::int64_t>) return NPY_INT64;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return NPY_UINT64;
  else if constexpr (std::is_same_v<T, std::int32_t>) return NPY_INT32;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return NPY_UINT32;
  else if constexpr (std::is_same_v<T, std::int16_t>) return NPY_INT16;
  else if constexpr (std::is_same_v<T, std::uint16_t>) return NPY_UINT16;
  else if constexpr (std::is_same_v<T, std::int8_t>) return NPY_INT8;
  else if constexpr (std::is_same_v<T, std::uint8_t>) return NPY_UINT8;
  else if constexpr (std::is_same_v<T, bool>) return NPY_BOOL;
  else static_assert(sizeof(T) == 0, "no NumPy dtype for this type");
}

// A new one-dimensional array that takes over the vector's buffer.
PyObject* numpy_from_buffer(void* data, std::size_t n, int typenum, void (*free_fn)(void*), void* owner);

template <class T, class A>
PyObject* numpy_from_vector(std::vector<T, A>&& v) {
  static_assert(!std::is_same_v<T, bool>, "use numpy_bool_from_bytes");
  auto* owner = new std::vector<T, A>(std::move(v));
  return numpy_from_buffer(owner->data(), owner->size(), numpy_type_of<T>(),
                           [](void* p) { delete static_cast<std::vector<T, A>*>(p); }, owner);
}
// One byte per element (0 or 1) to a NumPy bool array.
PyObject* numpy_bool_from_bytes(std::vector<std::uint8_t>&& v);

// A borrowed one-dimensional NumPy array of exactly one dtype (TypeError
// prefixed with the parameter name otherwise).
PyArrayObject* borrow_numpy_1d(PyObject* obj, int typenum, const char* name);

// Its elements, read in place; TypeError "The given array is not contiguous
// or is misaligned." unless empty or contiguous and aligned.
template <class T>
std::span<const T> numpy_span(PyArrayObject* a) {
  const npy_intp n = PyArray_DIM(a, 0);
  if (n == 0) return {};
  if (!PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a))
    raise_type_error(msg::kArrayNotContiguous);
  return {static_cast<const T*>(PyArray_DATA(a)), static_cast<std::size_t>(n)};
}

}  // namespace trakelo::py
