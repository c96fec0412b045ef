/*
 * Turns a function's text signature into a parameter table and binds Python call arguments into a
 * fixed array of slots. Each Binder records its names and default texts when constructed and
 * registers itself in one process-wide list. prepare_binders later interns the names and builds
 * the default objects. bind fills one borrowed slot per parameter from a vectorcall, leaving
 * nullptr where nothing was passed, and bind_call reshapes tuple-and-dict calls into that form.
 * The arg_* converters turn slots into C++ values and prefix TypeErrors with the argument's name.
 */
#include "utils/binder.h"

#include <vector>

#include "utils/py_messages.h"

namespace trakelo::py {

namespace {

[[noreturn]] void type_error(std::string text) { raise_type_error(std::move(text)); }

// A function-local static is built on first call, so Binders defined at namespace scope in any
// file can register whatever the order of static initialisation.
std::vector<Binder*>& all_binders() {
  static std::vector<Binder*> binders;
  return binders;
}

}  // namespace

// Every parameter without a default counts as required. The missing-argument checks only look at
// the first n_required_ slots, so required parameters must precede defaulted ones.
Binder::Binder(std::string_view doc) : doc_(doc) {
  std::string_view fn;
  signature_detail::walk(doc, &fn, [&](std::string_view piece) {
    const ParamText p = signature_detail::split_param(piece);
    names_.emplace_back(p.name);
    default_texts_.emplace_back(p.default_text);
    if (p.default_text.empty()) ++n_required_;
    return true;
  });
  function_ = fn;
  // Keys and default objects start null and are filled by prepare().
  keys_.assign(names_.size(), nullptr);
  defaults_.assign(names_.size(), nullptr);
  all_binders().push_back(this);
}

namespace {

// A default as written in a text signature: None, True, False, ..., a
// quoted string without escapes, or a number.
PyObject* default_object(const std::string& text) {
  if (text == "None") return Py_NewRef(Py_None);
  if (text == "True") return Py_NewRef(Py_True);
  if (text == "False") return Py_NewRef(Py_False);
  if (text == "...") return Py_NewRef(Py_Ellipsis);
  // Never empty here: prepare() only calls this for a non-empty default text.
  const char q = text.front();
  if ((q == '"' || q == '\'') && text.size() >= 2 && text.back() == q && text.find('\\') == std::string::npos)
    return PyUnicode_FromStringAndSize(text.data() + 1, static_cast<Py_ssize_t>(text.size() - 2));
  // Texts without '.', 'e', 'E', 'i' or 'n' are tried as base-10 integers first, so "8" gives int
  // 8, while "0.1", "1e3" or "inf" go straight to the float parse. A ValueError from the integer
  // parse also falls through to the float parse; any other error is returned as nullptr.
  if (text.find_first_of(".eEin") == std::string::npos) {
    char* end = nullptr;
    PyObject* v = PyLong_FromString(text.c_str(), &end, 10);
    if (v || !PyErr_ExceptionMatches(PyExc_ValueError)) return v;
    PyErr_Clear();
  }
  Ref s(PyUnicode_FromString(text.c_str()));
  return s ? PyFloat_FromString(s.get()) : nullptr;
}

}  // namespace

// Can be called again: keys already interned and defaults already built are skipped, so a retry
// resumes where a failure stopped. An unreadable default has its error replaced by the internal
// error type, naming the function, the text and the parameter.
int Binder::prepare() {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (!keys_[i] && !(keys_[i] = PyUnicode_InternFromString(names_[i].c_str()))) return -1;
    if (default_texts_[i].empty() || defaults_[i]) continue;
    defaults_[i] = default_object(default_texts_[i]);
    if (!defaults_[i]) {
      PyErr_Clear();
      if (PyObject* t = internal_error_type())
        PyErr_Format(t, msg::kUnreadableDefaultFmt, function_.c_str(), default_texts_[i].c_str(), names_[i].c_str());
      return -1;
    }
  }
  return 0;
}

int prepare_binders() {
  for (Binder* b : all_binders())
    if (b->prepare() < 0) return -1;
  return 0;
}

int Binder::find_keyword(PyObject* key) const {
  const int n = size();
  // Callers' keyword names are interned, so identity nearly always decides.
  for (int i = 0; i < n; ++i)
    if (keys_[static_cast<std::size_t>(i)] == key) return i;
  // Slow path for keyword names that are equal but not the interned object, or for keys not yet
  // interned.
  for (int i = 0; i < n; ++i)
    if (PyUnicode_CompareWithASCIIString(key, names_[static_cast<std::size_t>(i)].c_str()) == 0) return i;
  return -1;
}

void Binder::fail_positional(Py_ssize_t nargs) const {
  type_error(msg::too_many_positional(function_, static_cast<std::size_t>(n_required_), static_cast<std::size_t>(size()),
                                      static_cast<std::size_t>(nargs)));
}

// The key is shown through str(); if that or its UTF-8 form fails, the pending error is raised
// instead.
void Binder::fail_unexpected(PyObject* key) const {
  Ref s(PyObject_Str(key));
  const char* kn = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
  if (!kn) throw_error_already_set();
  type_error(msg::unexpected_keyword(function_, kn));
}

void Binder::fail_multiple(int i) const {
  type_error(msg::multiple_values(function_, name(i)));
}

// Names every missing required parameter in signature order, not only the first.
void Binder::fail_missing(PyObject* const* out) const {
  std::vector<const char*> missing;
  for (int i = 0; i < n_required_; ++i)
    if (!out[i]) missing.push_back(name(i));
  type_error(msg::missing_positional(function_, missing));
}

// out must hold size() slots, and they receive borrowed references. Keyword values follow the
// positionals in args. For f(a, b=2) called as f(1, b=3), nargs is 1, kwnames is ("b",) and args
// holds 1 then 3, so out[0] is 1 and out[1] is 3. A call f(1, a=2) finds slot 0 already filled and
// fails as a duplicate.
void Binder::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const {
  const int n = size();
  if (nargs > n) fail_positional(nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  for (Py_ssize_t i = nargs; i < n; ++i) out[i] = nullptr;
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      const int found = find_keyword(key);
      if (found < 0) fail_unexpected(key);
      if (out[found]) fail_multiple(found);
      out[found] = args[nargs + k];
    }
  }
  // Slots below nargs were filled positionally, so only later required slots can be missing.
  for (int i = static_cast<int>(nargs); i < n_required_; ++i)
    if (!out[i]) fail_missing(out);
}

// The key tuple is owned here and dropped on return; the values stay borrowed from args and
// kwargs, which the caller keeps alive.
void Binder::bind_call(PyObject* args, PyObject* kwargs, PyObject** out) const {
  const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
  std::vector<PyObject*> flat;
  flat.reserve(static_cast<std::size_t>(nargs + nkw));
  for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
  Ref kwnames;
  if (nkw > 0) {
    kwnames = Ref(check(PyTuple_New(nkw)));
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // PyTuple_SET_ITEM steals a reference, so each borrowed dict key is increfed first.
      Py_INCREF(key);
      PyTuple_SET_ITEM(kwnames.get(), k++, key);
      flat.push_back(value);
    }
  }
  bind(flat.data(), nargs, kwnames.get(), out);
}

// The caught exception is normalised and becomes __cause__ of the new TypeError. Its traceback is
// attached so the chain still shows where it was raised. For a parameter named lat1, a message m
// becomes "argument 'lat1': m".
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
  // -1.0 is also a valid result, so only a pending error marks failure.
  if (v == -1.0 && PyErr_Occurred()) rethrow_argument_error(name);
  return v;
}

namespace {
// PyNumber_Index accepts only objects with __index__, so a float such as 2.0 is rejected with a
// prefixed TypeError.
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
  // Negative values raise OverflowError, which is not a TypeError and so passes through without
  // the argument prefix.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rethrow_argument_error(name);
  return v;
}

std::uint32_t arg_u32(PyObject* o, const char* name) {
  std::uint64_t v = arg_u64(o, name);
  // Range is checked after the 64-bit conversion: 4294967296 fails and 4294967295 passes. This
  // OverflowError carries no argument name.
  if (v > 0xFFFFFFFFULL) {
    PyErr_SetString(PyExc_OverflowError, msg::kIntegerOutOfRange);
    throw_error_already_set();
  }
  return static_cast<std::uint32_t>(v);
}

std::uint8_t arg_u8(PyObject* o, const char* name) {
  std::uint64_t v = arg_u64(o, name);
  if (v > 0xFFULL) {
    PyErr_SetString(PyExc_OverflowError, msg::kIntegerOutOfRange);
    throw_error_already_set();
  }
  return static_cast<std::uint8_t>(v);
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
  // Matched by type name, so this check needs no NumPy import; a Python int such as 1 is still
  // rejected.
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
  // Encoding to UTF-8 can fail, for example on lone surrogates. That error is not a TypeError and
  // passes through unprefixed. The length is kept so embedded NUL characters survive the copy.
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);
  if (!s) rethrow_argument_error(name);
  return std::string(s, static_cast<std::size_t>(len));
}

}  // namespace trakelo::py
