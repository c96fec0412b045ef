#include "utils/binder.h"

#include <vector>

#include "utils/py_messages.h"

namespace trakelo::py {

namespace {

[[noreturn]] void type_error(std::string text) { raise_type_error(std::move(text)); }

}  // namespace

void bind_arguments(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    const char* const* names, int n_params, int n_required, PyObject** out) {
  for (int i = 0; i < n_params; ++i) out[i] = nullptr;
  if (nargs > n_params)
    type_error(msg::too_many_positional(fname, static_cast<std::size_t>(n_required), static_cast<std::size_t>(n_params),
                                        static_cast<std::size_t>(nargs)));
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      int found = -1;
      for (int i = 0; i < n_params; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
          found = i;
          break;
        }
      }
      if (found < 0) {
        Ref s(PyObject_Str(key));
        const char* kn = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
        if (!kn) throw_error_already_set();
        type_error(msg::unexpected_keyword(fname, kn));
      }
      if (out[found]) type_error(msg::multiple_values(fname, names[found]));
      out[found] = args[nargs + k];
    }
  }
  std::vector<const char*> missing;
  for (int i = 0; i < n_required; ++i)
    if (!out[i]) missing.push_back(names[i]);
  if (!missing.empty()) type_error(msg::missing_positional(fname, missing));
}

void rethrow_argument_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_error_already_set();
  PyObject *type = nullptr, *cause = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &cause, &tb);
  PyErr_NormalizeException(&type, &cause, &tb);
  if (tb && cause) PyException_SetTraceback(cause, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  Ref owned_cause(cause);
  Ref text(PyObject_Str(cause));
  if (!text) throw_error_already_set();
  Ref err(PyUnicode_FromFormat(msg::kArgumentPrefixFmt, name, text.get()));
  if (!err) throw_error_already_set();
  Ref exc(PyObject_CallOneArg(PyExc_TypeError, err.get()));
  if (!exc) throw_error_already_set();
  PyException_SetCause(exc.get(), owned_cause.release());
  PyErr_SetObject(PyExc_TypeError, exc.get());
  throw_error_already_set();
}

bool is_none(PyObject* o) { return o == nullptr || o == Py_None; }

double arg_f64(PyObject* o, const char* name) {
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) rethrow_argument_error(name);
  return v;
}

namespace {
Ref as_index(PyObject* o, const char* name) {
  Ref idx(PyNumber_Index(o));
  if (!idx) rethrow_argument_error(name);
  return idx;
}
}  // namespace

std::int64_t arg_i64(PyObject* o, const char* name) {
  Ref idx = as_index(o, name);
  long long v = PyLong_AsLongLong(idx.get());
  if (v == -1 && PyErr_Occurred()) rethrow_argument_error(name);
  return v;
}

std::uint64_t arg_u64(PyObject* o, const char* name) {
  Ref idx = as_index(o, name);
  unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rethrow_argument_error(name);
  return v;
}

std::uint32_t arg_u32(PyObject* o, const char* name) {
  std::uint64_t v = arg_u64(o, name);
  if (v > 0xFFFFFFFFULL) {
    PyErr_SetString(PyExc_OverflowError, msg::kIntegerOutOfRange);
    throw_error_already_set();
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<std::uint64_t> arg_optional_u64(PyObject* o, const char* name) {
  if (is_none(o)) return std::nullopt;
  return arg_u64(o, name);
}

bool arg_bool(PyObject* o, const char* name) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  // NumPy booleans are accepted too; anything else is a type error.
  PyTypeObject* t = Py_TYPE(o);
  if (std::string_view(t->tp_name) == "numpy.bool" || std::string_view(t->tp_name) == "numpy.bool_") {
    int r = PyObject_IsTrue(o);
    if (r < 0) throw_error_already_set();
    return r != 0;
  }
  PyErr_Format(PyExc_TypeError, msg::kCannotConvertFmt, t->tp_name, "bool");
  rethrow_argument_error(name);
}

std::string arg_str(PyObject* o, const char* name) {
  if (!PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, msg::kCannotConvertFmt, Py_TYPE(o)->tp_name, "str");
    rethrow_argument_error(name);
  }
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);
  if (!s) rethrow_argument_error(name);
  return std::string(s, static_cast<std::size_t>(len));
}

}  // namespace trakelo::py
