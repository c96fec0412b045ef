// The binding record of a function or class: its parameter names and
// defaults, read once from the text signature that opens its docstring
// ("name(a, b=None)\n--\n\n..."), so no binding restates them.
//
// The signature is checked when the binding compiles (a malformed one, or
// one naming another function, does not build); the names are interned and
// the defaults made Python objects once, when the module initialises.
// Keywords are matched by identity first (callers' keyword names are
// interned), then by text.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace trakelo::py {

// ---- the text signature, readable at compile time ---------------------------

struct ParamText {
  std::string_view name;
  std::string_view default_text;  // empty: required
};

namespace signature_detail {

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n'; }
constexpr bool is_ident(char c, bool first) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (!first && c >= '0' && c <= '9');
}
constexpr bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!is_ident(s[i], i == 0)) return false;
  return true;
}
constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Walks "name(p, q=default, ...)\n--\n\n" (or a method's "name($self, p, ...)"):
// calls visit(param_text) for each top-level parameter (commas inside quotes
// or brackets do not split).
// Returns false on a malformed signature.
template <class Visit>
constexpr bool walk(std::string_view doc, std::string_view* function, Visit&& visit) {
  const std::size_t open = doc.find('(');
  if (open == std::string_view::npos || !is_identifier(doc.substr(0, open))) return false;
  if (function) *function = doc.substr(0, open);
  int depth = 0;
  char quote = 0;
  std::size_t start = open + 1;
  for (std::size_t i = open + 1; i < doc.size(); ++i) {
    const char c = doc[i];
    if (quote) {
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') quote = c;
    else if (c == '(' || c == '[' || c == '{') ++depth;
    else if ((c == ']' || c == '}') && depth > 0) --depth;
    else if (c == ')' && depth > 0) --depth;
    else if (c == ',' || c == ')') {
      const std::string_view piece = trim(doc.substr(start, i - start));
      // A method's leading `$self` is the instance, not a parameter.
      const bool self = piece == "$self" && start == open + 1;
      if (!self && !(c == ')' && piece.empty() && start == open + 1) && !visit(piece)) return false;
      if (c == ')') return doc.substr(i + 1).starts_with("\n--\n\n");
      start = i + 1;
    }
  }
  return false;
}

constexpr ParamText split_param(std::string_view piece) {
  const std::size_t eq = piece.find('=');
  if (eq == std::string_view::npos) return {piece, {}};
  return {trim(piece.substr(0, eq)), trim(piece.substr(eq + 1))};
}

}  // namespace signature_detail

// Number of parameters of DOC's text signature (-1 when malformed).
constexpr int count_params(std::string_view doc) {
  int n = 0;
  const bool ok = signature_detail::walk(doc, nullptr, [&](std::string_view) {
    ++n;
    return true;
  });
  return ok ? n : -1;
}

// Is DOC a well-formed text signature of `function`: plain positional-or-
// keyword parameters with identifier names, none repeated, every default
// after the last required parameter, and a non-empty default text?
constexpr bool valid_signature(std::string_view doc, std::string_view function) {
  std::string_view fn;
  std::array<std::string_view, 64> seen{};
  int n = 0;
  bool optional = false;
  const bool ok = signature_detail::walk(doc, &fn, [&](std::string_view piece) {
    const ParamText p = signature_detail::split_param(piece);
    if (!signature_detail::is_identifier(p.name) || n == static_cast<int>(seen.size())) return false;
    for (int i = 0; i < n; ++i)
      if (seen[i] == p.name) return false;
    seen[n++] = p.name;
    const bool has_default = piece.find('=') != std::string_view::npos;
    if (has_default && p.default_text.empty()) return false;
    if (optional && !has_default) return false;
    optional = optional || has_default;
    return true;
  });
  return ok && fn == function;
}

// ---- the record --------------------------------------------------------------

// One function's or class's parameters. Constructed from the docstring when
// the extension loads; `prepare_binders()` (module initialisation) interns
// the names and builds the default objects. Instances live for the process.
class Binder {
 public:
  explicit Binder(std::string_view doc);
  Binder(const Binder&) = delete;
  Binder& operator=(const Binder&) = delete;

  const std::string& function() const { return function_; }
  const std::string& doc() const { return doc_; }
  int size() const { return static_cast<int>(names_.size()); }
  int required() const { return n_required_; }
  const char* name(int i) const { return names_[static_cast<std::size_t>(i)].c_str(); }
  // The default as a borrowed object, nullptr for a required parameter.
  PyObject* default_value(int i) const { return defaults_[static_cast<std::size_t>(i)]; }

  // Binds vectorcall arguments to the parameters: out[i] is the argument
  // given for parameter i, nullptr when absent. On a binding failure throws
  // with CPython's own TypeError.
  void bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const;
  // The same for a tp_new/tp_init call: (args tuple, kwargs dict or null).
  void bind_call(PyObject* args, PyObject* kwargs, PyObject** out) const;

  // Interns every record's names and builds its defaults (idempotent).
  // Returns -1 with an exception set on failure.
  friend int prepare_binders();

 private:
  int find_keyword(PyObject* key) const;
  int prepare();
  [[noreturn]] void fail_positional(Py_ssize_t nargs) const;
  [[noreturn]] void fail_unexpected(PyObject* key) const;
  [[noreturn]] void fail_multiple(int i) const;
  [[noreturn]] void fail_missing(PyObject* const* out) const;

  std::string function_;
  std::string doc_;
  std::vector<std::string> names_;
  std::vector<std::string> default_texts_;
  std::vector<PyObject*> keys_;      // interned names
  std::vector<PyObject*> defaults_;  // owned; nullptr when required
  int n_required_ = 0;
};

int prepare_binders();

// The arguments of one call, in parameter order.
template <int N>
struct Args {
  std::array<PyObject*, N> v;
  const Binder* binder;
  PyObject* operator[](int i) const { return v[i]; }
  // Was parameter i given by the caller?
  bool given(int i) const { return v[i] != nullptr; }
  // The argument, or the signature's default when absent.
  PyObject* value(int i) const { return v[i] ? v[i] : binder->default_value(i); }
  const char* name(int i) const { return binder->name(i); }
};

// The record with the parameter count known to the compiler, so a binding
// reads its arguments from a fixed array: `auto a = bind(args, nargs, kwnames)`.
template <int N>
class Binding : public Binder {
 public:
  static_assert(N >= 0, "malformed text signature");
  explicit Binding(std::string_view doc) : Binder(doc) {}
  Args<N> operator()(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
    Args<N> a;
    a.binder = this;
    bind(args, nargs, kwnames, a.v.data());
    return a;
  }
  Args<N> call(PyObject* args, PyObject* kwargs) const {
    Args<N> a;
    a.binder = this;
    bind_call(args, kwargs, a.v.data());
    return a;
  }
};

}  // namespace trakelo::py

// The record of a function or class named NAME whose docstring is DOC,
// checked at compile time.
#define TRAKELO_BINDING_RECORD(NAME, DOC)                                                             \
  static_assert(::trakelo::py::valid_signature(DOC, #NAME),                                           \
                "the docstring of " #NAME " must open with its text signature: " #NAME "(a, b=None)\\n--\\n\\n"); \
  static ::trakelo::py::Binding<::trakelo::py::count_params(DOC)> NAME##_binder(DOC)
