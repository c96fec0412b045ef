#include "layout/per_row_args.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "layout/validate.h"
#include "utils/binder.h"
#include "utils/py_helpers.h"
#include "utils/sequence_args.h"

namespace trakelo::py {

std::vector<Range> convert_ranges(PyObject* obj, const char* name) { return sequence_ranges(obj, name); }

void check_config(PyObject* obj, PyTypeObject* type, const char* class_name) {
  const int r = PyObject_IsInstance(obj, reinterpret_cast<PyObject*>(type));
  if (r < 0) throw_error_already_set();
  if (r == 0) {
    // The short type name, as Python shows it.
    const char* full = Py_TYPE(obj)->tp_name;
    const char* dot = std::strrchr(full, '.');
    raise_type_error(std::string("argument 'config': '") + (dot ? dot + 1 : full) + "' object is not an instance of '" +
                     class_name + "'");
  }
}

PresortedColumns prepare_presorted(const ImportedArray& latitudes, const ImportedArray& longitudes,
                                   const ImportedArray& times, std::span<const Range> ranges, bool disjoint,
                                   const char* time_name) {
  const ColumnView& lat = as_f64_array(latitudes, "latitudes");
  const ColumnView& lon = as_f64_array(longitudes, "longitudes");
  const ColumnView& t = as_f64_array(times, time_name);
  PresortedColumns c;
  c.latitudes = f64_values(lat);
  c.longitudes = f64_values(lon);
  c.times = f64_values(t);
  c.n = lat.size();
  // Column lengths need not match; no pair may reach past the shortest.
  const std::size_t limit = std::min({lat.size(), lon.size(), t.size()});
  raise_if_error(disjoint ? validate_disjoint_ranges(limit, ranges) : validate_ranges(limit, ranges));
  return c;
}

IndexedInput indexed_input(const IndexedCoordinates& in) {
  IndexedInput x;
  x.latitudes = in.latitudes;
  x.longitudes = in.longitudes;
  x.times = in.times;
  x.indices = in.indices;
  x.ends = in.ends;
  x.valid = in.mask();
  return x;
}

// ---- configuration classes -------------------------------------------------

namespace {
template <class T>
T& field_ref(PyObject* self, const ConfigField& f) {
  return *reinterpret_cast<T*>(reinterpret_cast<char*>(self) + f.offset);
}
}  // namespace

void config_field_store(PyObject* self, const ConfigField& f, PyObject* value, const char* arg_name) {
  switch (f.kind) {
    case FieldKind::F64: field_ref<double>(self, f) = arg_f64(value, arg_name); break;
    case FieldKind::U64: field_ref<std::uint64_t>(self, f) = arg_u64(value, arg_name); break;
    case FieldKind::Bool: field_ref<bool>(self, f) = arg_bool(value, arg_name); break;
  }
}

PyObject* config_field_get(PyObject* self, void* closure) {
  const ConfigField& f = *static_cast<const ConfigField*>(closure);
  switch (f.kind) {
    case FieldKind::F64: return PyFloat_FromDouble(field_ref<double>(self, f));
    case FieldKind::U64: return PyLong_FromUnsignedLongLong(field_ref<std::uint64_t>(self, f));
    case FieldKind::Bool: return PyBool_FromLong(field_ref<bool>(self, f));
  }
  Py_RETURN_NONE;
}

int config_field_set(PyObject* self, PyObject* value, void* closure) {
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "property has no deleter");
    return -1;
  }
  try {
    config_field_store(self, *static_cast<const ConfigField*>(closure), value, "v");
    return 0;
  } catch (...) {
    translate_current_exception();
    return -1;
  }
}

void bind_init_arguments(const char* fname, PyObject* args, PyObject* kwargs, const char* const* names,
                         int n_params, PyObject** out) {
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
      Py_INCREF(key);
      PyTuple_SET_ITEM(kwnames.get(), k++, key);
      flat.push_back(value);
    }
  }
  bind_arguments(fname, flat.data(), nargs, kwnames.get(), names, n_params, 0, out);
}

PyTypeObject* make_config_type(const char* qualified_name, const char* doc, std::size_t basicsize, newfunc tp_new,
                               std::span<const ConfigField> fields) {
  // Leaked on purpose: the type lives as long as the process.
  auto* getset = new PyGetSetDef[fields.size() + 1]();
  for (std::size_t i = 0; i < fields.size(); ++i)
    getset[i] = PyGetSetDef{fields[i].name, config_field_get, config_field_set, nullptr,
                            const_cast<ConfigField*>(&fields[i])};
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(doc)},
      {Py_tp_new, reinterpret_cast<void*>(tp_new)},
      {Py_tp_getset, getset},
      {0, nullptr},
  };
  PyType_Spec type_spec{qualified_name, static_cast<int>(basicsize), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                   slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
}

PyObject* alloc_config(PyTypeObject* type) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) throw_error_already_set();
  return self;
}

void raise_unknown_method(const char* what, const std::string& name) {
  raise_value_error(std::string("unknown ") + what + " method: \"" + name + "\"");
}

}  // namespace trakelo::py
