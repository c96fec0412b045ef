// Classes with methods: each method is a vectorcall function whose docstring
// opens with its text signature, "name($self, a, b=None)\n--\n\n"; its body
// binds like a module function's, `auto a = bind(args, nargs, kwnames)`,
// and receives the instance as `self`.
//
//   TRAKELO_METHOD(Foo, run, "run($self, x)\n--\n\n") { ... }
//   const PyMethodDef kFooMethods[] = {Foo_run_method, {}};
#pragma once

#include "utils/python.h"

namespace trakelo::py {

template <auto& Record, auto Body>
PyObject* guarded_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  try {
    return Body(Record, self, args, nargs, kwnames);
  } catch (...) {
    translate_current_exception();
    return nullptr;
  }
}

}  // namespace trakelo::py

#define TRAKELO_METHOD(CLASS, NAME, DOC)                                                                  \
  TRAKELO_BINDING_RECORD(NAME, DOC);                                                                      \
  static PyObject* CLASS##_##NAME##_body(const decltype(NAME##_binder)& bind, PyObject* self,             \
                                         PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);     \
  static const PyMethodDef CLASS##_##NAME##_method = {                                                    \
      #NAME,                                                                                              \
      reinterpret_cast<PyCFunction>(                                                                      \
          reinterpret_cast<void (*)()>(&::trakelo::py::guarded_method<NAME##_binder, CLASS##_##NAME##_body>)), \
      METH_FASTCALL | METH_KEYWORDS, DOC};                                                                \
  static PyObject* CLASS##_##NAME##_body(const decltype(NAME##_binder)& bind, PyObject* self,             \
                                         PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
