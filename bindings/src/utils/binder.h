// Argument binding by the names of a function's text signature, with
// CPython's own TypeError wording, and the scalar converters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "utils/python.h"

namespace trakelo::py {

// Binds positional and keyword arguments to `names` (all positional-or-
// keyword). Parameters from `n_required` on are optional: out[i] is nullptr
// when absent. Throws with the TypeError set on any binding failure.
void bind_arguments(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    const char* const* names, int n_params, int n_required, PyObject** out);

template <int N>
struct Args {
  PyObject* v[N];
  PyObject* operator[](int i) const { return v[i]; }
  bool given(int i) const { return v[i] != nullptr; }
};

template <int N>
Args<N> bind(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
             const char* const (&names)[N], int n_required) {
  Args<N> a;
  bind_arguments(fname, args, nargs, kwnames, names, N, n_required, a.v);
  return a;
}

// Re-raises a pending TypeError as "argument '{name}': {message}" chained to
// the original; any other pending exception is left unchanged. Always throws.
[[noreturn]] void rethrow_argument_error(const char* name);

double arg_f64(PyObject* o, const char* name);
std::int64_t arg_i64(PyObject* o, const char* name);
std::uint64_t arg_u64(PyObject* o, const char* name);
std::uint32_t arg_u32(PyObject* o, const char* name);
std::optional<std::uint64_t> arg_optional_u64(PyObject* o, const char* name);  // None or absent -> nullopt
bool arg_bool(PyObject* o, const char* name);
std::string arg_str(PyObject* o, const char* name);
bool is_none(PyObject* o);

}  // namespace trakelo::py
