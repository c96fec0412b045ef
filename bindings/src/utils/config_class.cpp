/*
 * Builds the Python heap types for configuration classes and the per-object plumbing behind them.
 * Each class keeps its field table with offsets measured from the object's start. type() checks
 * that the Binder's signature lists exactly those fields, then creates the type once with
 * getter/setter pairs whose closures point into fields_. Construction binds the arguments and
 * stores each given field into the settings record. settings_of later checks an object's class
 * before handing out that record's address.
 */
#include "utils/config_class.h"

#include <cstdint>
#include <cstring>

#include "utils/binder.h"
#include "utils/py_messages.h"
#include "utils/result.h"

namespace trakelo::py {

std::string quoted_literal(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // UTF-8 bytes; C1 controls (U+0080..U+009F) are the pairs 0xC2 0x80..0x9F.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // 0x100 is outside any byte value, so it marks a byte that is copied as it stands.
    unsigned code = 0x100;  // none
    if (c < 0x20 || c == 0x7F)
      code = c;
    else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
             static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      code = static_cast<unsigned char>(text[++i]);
    switch (code) {
      case 0x100:
        if (c == '"' || c == '\\') out += '\\';
        out += static_cast<char>(c);
        break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case 0: out += "\\0"; break;
      default:
        out += "\\u{";
        if (code >= 0x10) out += kHex[code >> 4];
        out += kHex[code & 0xF];
        out += '}';
    }
  }
  return out + "\"";
}

void raise_unknown_method(const char* kind, const std::string& name, bool escaped) {
  raise_value_error(escaped ? msg::unknown_method_quoted(kind, quoted_literal(name)) : msg::unknown_method(kind, name));
}

void check_config(PyObject* obj, PyTypeObject* type, const char* class_name) {
  const int r = PyObject_IsInstance(obj, reinterpret_cast<PyObject*>(type));
  if (r < 0) throw_error_already_set();
  if (r == 0) {
    // The short type name, as Python shows it.
    const char* full = Py_TYPE(obj)->tp_name;
    const char* dot = std::strrchr(full, '.');
    raise_type_error(msg::not_an_instance(dot ? dot + 1 : full, class_name));
  }
}

namespace {

template <class T>
T& field_ref(PyObject* self, const ConfigField& f) {
  // Offsets count from the object's start, since the constructor has already added the settings
  // record's offset.
  return *reinterpret_cast<T*>(reinterpret_cast<char*>(self) + f.offset);
}

// Heap types without the collector: free the kept text, then the object,
// then the reference the object held on its type.
void config_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  // tp_alloc zero-fills new objects, so method_text is nullptr unless the class keeps it, and
  // deleting nullptr does nothing.
  delete reinterpret_cast<ConfigHead*>(self)->method_text;
  tp->tp_free(self);
  Py_DECREF(tp);
}

void field_store(PyObject* self, const ConfigField& f, PyObject* value, const char* arg_name) {
  switch (f.kind) {
    // Each converter throws before the assignment, so a rejected value leaves the field as it was.
    case FieldKind::F64: field_ref<double>(self, f) = arg_f64(value, arg_name); break;
    case FieldKind::U64: field_ref<std::uint64_t>(self, f) = arg_u64(value, arg_name); break;
    case FieldKind::Bool: field_ref<bool>(self, f) = arg_bool(value, arg_name); break;
  }
}

PyObject* field_get(PyObject* self, void* closure) {
  const ConfigField& f = *static_cast<const ConfigField*>(closure);
  switch (f.kind) {
    case FieldKind::F64: return PyFloat_FromDouble(field_ref<double>(self, f));
    case FieldKind::U64: return PyLong_FromUnsignedLongLong(field_ref<std::uint64_t>(self, f));
    case FieldKind::Bool: return PyBool_FromLong(field_ref<bool>(self, f));
  }
  Py_RETURN_NONE;
}

int field_set(PyObject* self, PyObject* value, void* closure) {
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, msg::kNoDeleter);
    return -1;
  }
  try {
    // Errors carry the name v, so a bad float becomes a TypeError prefixed "argument 'v': ".
    field_store(self, *static_cast<const ConfigField*>(closure), value, "v");
    return 0;
  } catch (...) {
    translate_current_exception();
    return -1;
  }
}

}  // namespace

ConfigClassBase::ConfigClassBase(const Binder& binder, std::span<const ConfigField> fields,
                                 std::size_t settings_offset, std::size_t basicsize, newfunc tp_new, bool has_method,
                                 ConfigOptions options)
    : binder_(binder),
      settings_offset_(settings_offset),
      basicsize_(basicsize),
      tp_new_(tp_new),
      has_method_(has_method),
      options_(options) {
  // Rebases each field to the object's start. With the settings record at byte 24 and a field at 8
  // within it, the stored offset is 32.
  for (const ConfigField& f : fields) fields_.push_back(ConfigField{f.name, f.kind, settings_offset + f.offset});
}

PyTypeObject* ConfigClassBase::type() {
  // Only a successful creation is cached; after a failure the next call checks and tries again.
  if (type_) return type_;
  // The signature is the constructor: `method` first when there is one, then
  // exactly the fields, in order.
  const int first = has_method_ ? 1 : 0;
  // Every parameter must have a default, since any field may be omitted from the constructor.
  bool matches = binder_.size() == first + static_cast<int>(fields_.size()) && binder_.required() == 0 &&
                 (!has_method_ || std::strcmp(binder_.name(0), "method") == 0);
  for (std::size_t i = 0; matches && i < fields_.size(); ++i)
    matches = std::strcmp(binder_.name(first + static_cast<int>(i)), fields_[i].name) == 0;
  if (!matches) {
    if (PyObject* t = internal_error_type())
      PyErr_Format(t, msg::kConfigFieldsDisagreeFmt, name());
    return nullptr;
  }
  qualified_name_ = "trakelo._core." + binder_.function();
  getset_.clear();
  if (options_.attributes)
    for (ConfigField& f : fields_) getset_.push_back(PyGetSetDef{f.name, field_get, field_set, nullptr, &f});
  getset_.push_back(PyGetSetDef{});
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(binder_.doc().c_str())},
      {Py_tp_new, reinterpret_cast<void*>(tp_new_)},
      {Py_tp_getset, getset_.data()},
      {Py_tp_dealloc, reinterpret_cast<void*>(config_dealloc)},
      {0, nullptr},
  };
  PyType_Spec type_def{qualified_name_.c_str(), static_cast<int>(basicsize_), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  type_ = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_def));
  return type_;
}

std::string ConfigClassBase::bind_constructor(PyObject* args, PyObject* kwargs, std::vector<PyObject*>& v) const {
  v.assign(static_cast<std::size_t>(binder_.size()), nullptr);
  binder_.bind_call(args, kwargs, v.data());
  if (!has_method_) return {};
  // An absent method takes the signature's default object, which prepare_binders must already have
  // built. A non-str method raises a TypeError prefixed with 'method'.
  return arg_str(v[0] ? v[0] : binder_.default_value(0), binder_.name(0));
}

void ConfigClassBase::store_fields(PyObject* self, const std::vector<PyObject*>& v) const {
  const std::size_t first = has_method_ ? 1 : 0;
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (PyObject* value = v[first + i]) field_store(self, fields_[i], value, fields_[i].name);
}

const void* ConfigClassBase::settings_of(PyObject* obj) {
  PyTypeObject* t = type();
  if (!t) throw_error_already_set();
  check_config(obj, t, name());
  return reinterpret_cast<const char*>(obj) + settings_offset_;
}

std::string ConfigClassBase::method_text(PyObject* obj) {
  settings_of(obj);
  const std::string* text = reinterpret_cast<const ConfigHead*>(obj)->method_text;
  if (!text) internal_failure("configuration class keeps no method text");
  return *text;
}

}  // namespace trakelo::py
