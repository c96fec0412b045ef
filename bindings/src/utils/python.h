// CPython plumbing shared by every binding: owned references, the exception
// types bindings throw, their translation at the edge, lock release and the
// registration macros.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "utils/signature.h"

namespace trakelo::py {

// Owned strong reference.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* o) : o_(o) {}  // steals
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& r) noexcept : o_(std::exchange(r.o_, nullptr)) {}
  Ref& operator=(Ref&& r) noexcept {
    if (this != &r) {
      Py_XDECREF(o_);
      o_ = std::exchange(r.o_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(o_); }
  PyObject* get() const { return o_; }
  PyObject* release() { return std::exchange(o_, nullptr); }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  PyObject* o_ = nullptr;
};

// A Python exception is already set; unwind to the binding's edge.
struct ErrorAlreadySet {};

// An exception to raise at the edge with this type and text.
struct PyException {
  PyObject* type;
  std::string message;
};

[[noreturn]] inline void raise_value_error(std::string message) { throw PyException{PyExc_ValueError, std::move(message)}; }
[[noreturn]] inline void raise_type_error(std::string message) { throw PyException{PyExc_TypeError, std::move(message)}; }
[[noreturn]] inline void throw_error_already_set() { throw ErrorAlreadySet{}; }
inline PyObject* check(PyObject* o) {
  if (!o) throw_error_already_set();
  return o;
}

// A new tuple of the given new references, in order; a null item (its
// builder failed with an error set) unwinds instead:
//   return tuple_of(Ref(f64_results_into_arrow(...)), Ref(numpy_from_vector(...)));
template <class... Items>
PyObject* tuple_of(Items&&... items) {
  static_assert((std::is_same_v<std::remove_cvref_t<Items>, Ref> && ...), "tuple_of takes Ref items");
  if ((!items || ...)) throw_error_already_set();
  return check(PyTuple_Pack(static_cast<Py_ssize_t>(sizeof...(Items)), items.get()...));
}

// The internal-error exception class (derives from BaseException, so an
// `except Exception` does not swallow a broken invariant). Created by module
// initialisation, never lazily: the module runs without the global lock on
// free-threaded Python, where two first uses could race.
int create_internal_error_type();  // 0, or -1 with an exception set
PyObject* internal_error_type();

// Sets the Python exception for the C++ exception being handled.
void translate_current_exception() noexcept;

// Runs f with the interpreter lock released; the lock is retaken on every
// way out and any exception is rethrown with it held.
template <class F>
decltype(auto) allow_threads(F&& f) {
  PyThreadState* state = PyEval_SaveThread();
  struct Restore {
    PyThreadState* s;
    ~Restore() { PyEval_RestoreThread(s); }
  } restore{state};
  return f();
}

// Runs a binding body with its record; C++ exceptions become Python ones.
template <auto& Record, auto Body>
PyObject* guarded(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  try {
    return Body(Record, args, nargs, kwnames);
  } catch (...) {
    translate_current_exception();
    return nullptr;
  }
}

// Registration: every binding file registers its functions and classes by
// name; the module adds them in its fixed order.
struct FunctionRegistrar {
  FunctionRegistrar(const char* name, PyObject* (*fn)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*),
                    const char* doc);
};
struct ClassRegistrar {
  ClassRegistrar(const char* name, PyTypeObject* (*get_type)());
};

PyMethodDef* find_function(const char* name);
PyTypeObject* (*find_class(const char* name))();
// Names registered by binding files (to check them against the module's list).
void for_each_registered(void (*visit)(const char* name, void* ctx), void* ctx);

}  // namespace trakelo::py

// Defines a module function. DOC starts with the text signature:
// "name(a, b=None)\n--\n\n" followed by an optional description. The
// signature is the function's binding record: the body binds its arguments
// with `auto a = bind(args, nargs, kwnames);` (a[i] in signature order,
// nullptr for an absent optional; a.value(i) gives the default instead).
#define TRAKELO_FUNCTION(NAME, DOC)                                                                      \
  TRAKELO_BINDING_RECORD(NAME, DOC);                                                                     \
  static PyObject* NAME##_binding(const decltype(NAME##_binder)& bind, PyObject* const* args,            \
                                  Py_ssize_t nargs, PyObject* kwnames);                                  \
  static ::trakelo::py::FunctionRegistrar NAME##_registrar(                                              \
      #NAME, &::trakelo::py::guarded<NAME##_binder, NAME##_binding>, DOC);                               \
  static PyObject* NAME##_binding(const decltype(NAME##_binder)& bind, PyObject* const* args,            \
                                  Py_ssize_t nargs, PyObject* kwnames)

#define TRAKELO_CLASS(NAME, GET_TYPE) static ::trakelo::py::ClassRegistrar NAME##_class_registrar(#NAME, GET_TYPE)
