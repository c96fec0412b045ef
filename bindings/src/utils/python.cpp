/*
 * Keeps a process-wide table of module functions and classes that static registrar objects in
 * binding files fill by name. Module initialisation uses it to find and list them. This file also
 * owns the internal-error exception class and turns C++ exceptions into Python ones at the binding
 * edge. Both maps are ordered by name, so for_each_registered visits all functions, then all
 * classes, each in name order.
 */
#include "utils/python.h"

#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>

#include "utils/py_messages.h"
#include "utils/result.h"

namespace trakelo::py {

namespace {
struct Registry {
  std::map<std::string_view, std::unique_ptr<PyMethodDef>> functions;
  std::map<std::string_view, PyTypeObject* (*)()> classes;
};
// A function-local static is constructed on first use, so registrars running during static
// initialisation of other files never see an unbuilt table.
Registry& registry() {
  static Registry r;
  return r;
}
}  // namespace

FunctionRegistrar::FunctionRegistrar(const char* name,
                                     PyObject* (*fn)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*),
                                     const char* doc) {
  // Keys are views of the given name, so names must outlive the table, as the macros' string
  // literals do. If a name is already present, emplace inserts nothing and the earlier entry
  // stays.
  auto def = std::make_unique<PyMethodDef>();
  def->ml_name = name;
  // The fastcall signature is cast through a plain function pointer into PyCFunction's type. The
  // flags on the next line tell CPython which signature to call it with.
  def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
  def->ml_flags = METH_FASTCALL | METH_KEYWORDS;
  def->ml_doc = doc;
  registry().functions.emplace(name, std::move(def));
}

ClassRegistrar::ClassRegistrar(const char* name, PyTypeObject* (*get_type)()) {
  registry().classes.emplace(name, get_type);
}

PyMethodDef* find_function(const char* name) {
  auto& f = registry().functions;
  auto it = f.find(name);
  return it == f.end() ? nullptr : it->second.get();
}

PyTypeObject* (*find_class(const char* name))() {
  auto& c = registry().classes;
  auto it = c.find(name);
  return it == c.end() ? nullptr : it->second;
}

void for_each_registered(void (*visit)(const char*, void*), void* ctx) {
  for (auto& [name, def] : registry().functions) visit(def->ml_name, ctx);
  for (auto& [name, get] : registry().classes) visit(name.data(), ctx);
}

namespace {
// Written once by module initialisation (under the import lock), read-only after.
PyObject* internal_error = nullptr;
}  // namespace

int create_internal_error_type() {
  // Repeated calls keep the first class instead of creating a second one.
  if (internal_error) return 0;
  internal_error = PyErr_NewExceptionWithDoc("trakelo._core.InternalError",
                                             "A broken internal invariant of the extension (not a user error).",
                                             PyExc_BaseException, nullptr);
  return internal_error ? 0 : -1;
}

PyObject* internal_error_type() { return internal_error; }

void translate_current_exception() noexcept {
  try {
    // This rethrows the exception being handled, so the function must be called from inside a
    // catch block. More specific handlers come before std::exception.
    throw;
  } catch (const ErrorAlreadySet&) {
    // This keeps the binding's nullptr return paired with a set exception.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, msg::kErrorIndicatorLost);
  } catch (const PyException& e) {
    PyErr_SetString(e.type, e.message.c_str());
  } catch (const trakelo::ChangedInput& e) {
    PyErr_SetString(PyExc_ValueError, e.message.c_str());
  } catch (const trakelo::InternalError& e) {
    if (PyObject* t = internal_error_type()) PyErr_SetString(t, e.message.c_str());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    if (PyObject* t = internal_error_type()) PyErr_SetString(t, e.what());
  } catch (...) {
    if (PyObject* t = internal_error_type()) PyErr_SetString(t, msg::kUnknownCppException);
  }
}

}  // namespace trakelo::py
