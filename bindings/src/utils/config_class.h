// Configuration classes: a Python class holding a plain settings record.
// A new class is its settings struct (with its defaults), a field table and
// a docstring opening with the constructor's text signature:
//
//   const ConfigField kFooFields[] = {
//       TRAKELO_CONFIG_FIELD(FooSettings, radius_km, F64),
//       TRAKELO_CONFIG_FIELD(FooSettings, max_points, U64),
//   };
//   const MethodName<FooMethod> kFooMethods[] = {{"fast", FooMethod::Fast}, {"exact", FooMethod::Exact}};
//   void choose_foo(FooSettings& s, const std::string& m) { s.method = lookup_method("foo", kFooMethods, m); }
//   TRAKELO_CONFIG_CLASS(FooConfig, FooSettings, kFooFields,
//                        "FooConfig(method=\"fast\", radius_km=0.1, max_points=8)\n--\n\n", choose_foo);
//
//   ... const FooSettings s = FooConfig_config.borrow(a[5]);
//
// The constructor takes the signature's parameters by position or keyword
// (all optional). `method`, when the class has one, comes first: it must be
// a str (absent: the signature's default), is matched only after every
// field converted, and is not an attribute. Absent fields keep the settings
// struct's defaults (the signature shows them; tests compare the two). Each
// field is a read/write attribute converted like the constructor's argument,
// without range checks; a TypeError is prefixed "argument '{name}': " (the
// setter's name is `v`), deleting raises "property has no deleter". A
// function taking the class as `config` borrows a copy of its settings;
// another object raises TypeError "argument 'config': '{type}' object is not
// an instance of '{class}'". The repr is Python's default.
//
// Options (after the chooser, which may be nullptr): `kOpaqueConfig` makes
// the fields constructor-only (no attributes); `kKeptMethodConfig` does the
// same and keeps the method text unmatched, for the function that takes the
// class to match when it runs (`NAME##_config.method_text(obj)`).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "utils/python.h"

namespace trakelo::py {

enum class FieldKind { F64, U64, Bool };

struct ConfigField {
  const char* name;
  FieldKind kind;
  std::size_t offset;  // within the settings record
};

#define TRAKELO_CONFIG_FIELD(SETTINGS, NAME, KIND) \
  ::trakelo::py::ConfigField { #NAME, ::trakelo::py::FieldKind::KIND, offsetof(SETTINGS, NAME) }

template <class Method>
struct MethodName {
  const char* name;
  Method value;
};

// `text` as a quoted string literal: in double quotes, with a double quote,
// a backslash and control characters escaped by a backslash.
std::string quoted_literal(const std::string& text);

// ValueError "unknown {kind} method: \"{name}\"", the name as it stands or,
// when `escaped`, as a quoted_literal.
[[noreturn]] void raise_unknown_method(const char* kind, const std::string& name, bool escaped = false);

// The method called exactly (case-sensitive) `name`.
template <class Method, std::size_t K>
Method lookup_method(const char* kind, const MethodName<Method> (&methods)[K], const std::string& name,
                     bool escaped = false) {
  for (const MethodName<Method>& m : methods)
    if (name == m.name) return m.value;
  raise_unknown_method(kind, name, escaped);
}

struct ConfigOptions {
  bool attributes = true;    // fields readable and writable from Python
  bool keep_method = false;  // the method text kept unmatched
};
inline constexpr ConfigOptions kOpaqueConfig{false, false};
inline constexpr ConfigOptions kKeptMethodConfig{false, true};

// What every configuration object starts with.
struct ConfigHead {
  PyObject_HEAD
  std::string* method_text;  // owned; only with ConfigOptions::keep_method
};

// TypeError "argument 'config': '{}' object is not an instance of '{}'"
// unless obj is an instance of `type` (class_name is its Python name).
void check_config(PyObject* obj, PyTypeObject* type, const char* class_name);

// What every configuration class shares; ConfigClass adds the settings type.
class ConfigClassBase {
 public:
  ConfigClassBase(const Binder& binder, std::span<const ConfigField> fields, std::size_t settings_offset,
                  std::size_t basicsize, newfunc tp_new, bool has_method, ConfigOptions options);
  // The heap type "trakelo._core.{name}", created once (nullptr with an
  // exception set on failure).
  PyTypeObject* type();
  const char* name() const { return binder_.function().c_str(); }
  // The kept method text of `obj` (checked to be of this class).
  std::string method_text(PyObject* obj);

 protected:
  // Binds the constructor's arguments into `v` and returns the method text
  // (empty without a method).
  std::string bind_constructor(PyObject* args, PyObject* kwargs, std::vector<PyObject*>& v) const;
  // Converts the given fields into `self`, in field order.
  void store_fields(PyObject* self, const std::vector<PyObject*>& v) const;
  // Checks obj's class; returns the address of its settings.
  const void* settings_of(PyObject* obj);
  bool keeps_method() const { return options_.keep_method; }

 private:
  const Binder& binder_;
  std::vector<ConfigField> fields_;  // offsets from the object's start
  std::size_t settings_offset_;
  std::size_t basicsize_;
  newfunc tp_new_;
  bool has_method_;
  ConfigOptions options_;
  std::string qualified_name_;
  std::vector<PyGetSetDef> getset_;
  PyTypeObject* type_ = nullptr;
};

template <class Settings>
class ConfigClass : public ConfigClassBase {
 public:
  struct Object {
    ConfigHead head;
    Settings s;
  };
  using Choose = void (*)(Settings&, const std::string& method);

  ConfigClass(const Binder& binder, std::span<const ConfigField> fields, newfunc tp_new, Choose choose = nullptr,
              ConfigOptions options = {})
      : ConfigClassBase(binder, fields, offsetof(Object, s), sizeof(Object), tp_new,
                        choose != nullptr || options.keep_method, options),
        choose_(choose) {}

  // A copy of the settings of `config` (checked to be of this class).
  Settings borrow(PyObject* config) { return *static_cast<const Settings*>(settings_of(config)); }

  PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) const {
    std::vector<PyObject*> v;
    const std::string method = bind_constructor(args, kwargs, v);
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) throw_error_already_set();
    Ref owned(self);
    reinterpret_cast<Object*>(self)->s = Settings{};
    if (keeps_method()) reinterpret_cast<ConfigHead*>(self)->method_text = new std::string(method);
    store_fields(self, v);
    // The name is matched only after every field converted.
    if (choose_) choose_(reinterpret_cast<Object*>(self)->s, method);
    return owned.release();
  }

 private:
  Choose choose_;
};

template <auto& Class>
PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  try {
    return Class.construct(type, args, kwargs);
  } catch (...) {
    translate_current_exception();
    return nullptr;
  }
}

template <auto& Class>
PyTypeObject* config_type() {
  return Class.type();
}

}  // namespace trakelo::py

// Defines and registers the configuration class NAME over SETTINGS; the
// optional last argument chooses the method (see above). Functions borrow it
// through NAME##_config.borrow(obj).
#define TRAKELO_CONFIG_CLASS(NAME, SETTINGS, FIELDS, DOC, ...)                                          \
  TRAKELO_BINDING_RECORD(NAME, DOC);                                                                    \
  static ::trakelo::py::ConfigClass<SETTINGS> NAME##_config(                                            \
      NAME##_binder, FIELDS, &::trakelo::py::config_new<NAME##_config> __VA_OPT__(, ) __VA_ARGS__);     \
  TRAKELO_CLASS(NAME, &::trakelo::py::config_type<NAME##_config>)
