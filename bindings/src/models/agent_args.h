// Argument preparation shared by the agent simulators and the graph
// builders: array columns bound in parameter order and read afterwards in
// the same order (NumPy arrays borrowed in place, Arrow arrays imported and
// converted), the gravity parameters, and the trajectory result.
#pragma once

#include <array>
#include <span>
#include <string>

#include "models/agents.h"
#include "models/ditras.h"
#include "models/gravity.h"
#include "utils/arrow_bridge.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/numpy_bridge.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

// The gravity parameters at argument positions first..first+3; the
// returned view of deterrence_type points into `text`.
GravityParams gravity_params(const auto& a, int first, std::string& text) {
  text = arg_str(a[first], a.name(first));
  GravityParams p;
  p.deterrence_arg = arg_f64(a[first + 1], a.name(first + 1));
  p.origin_exp = arg_f64(a[first + 2], a.name(first + 2));
  p.destination_exp = arg_f64(a[first + 3], a.name(first + 3));
  p.deterrence_type = text;
  return p;
}

enum class ColumnKind { F64, I64, I32 };

// Up to 12 array parameters of one call. `bind` checks a NumPy argument's
// dtype (or imports an Arrow one) at its place in the parameter order;
// `read` then checks layout or element type, in the order the caller reads.
template <bool Arrow>
class ColumnArgs {
 public:
  // A required column: None is refused like any other object that is not
  // an array.
  void bind(PyObject* o, ColumnKind kind, const char* name) {
    Entry& e = add(kind, name);
    e.present = true;
    if constexpr (Arrow) {
      e.arrow = import_array(o);
    } else {
      e.numpy = borrow_numpy_1d(o, kind == ColumnKind::F64 ? NPY_FLOAT64 : kind == ColumnKind::I64 ? NPY_INT64 : NPY_INT32,
                                name);
    }
  }
  // An optional column: None binds nothing.
  void bind_optional(PyObject* o, ColumnKind kind, const char* name) {
    if (is_none(o)) add(kind, name);
    else bind(o, kind, name);
  }
  bool present(int i) const { return entries_[i].present; }
  template <class T>
  std::span<const T> read(int i) {
    Entry& e = entries_[i];
    if constexpr (Arrow) {
      if constexpr (std::is_same_v<T, double>) return values_of<T>(as_f64_array(*e.arrow, e.name));
      else if constexpr (std::is_same_v<T, std::int64_t>) return values_of<T>(as_i64_array(*e.arrow, e.name));
      else return values_of<T>(as_i32_array(*e.arrow, e.name));
    } else {
      return numpy_span<T>(e.numpy);
    }
  }

 private:
  struct Entry {
    ColumnKind kind = ColumnKind::F64;
    const char* name = "";
    bool present = false;
    PyArrayObject* numpy = nullptr;
    Array arrow;
  };
  Entry& add(ColumnKind kind, const char* name) {
    Entry& e = entries_[count_++];
    e.kind = kind;
    e.name = name;
    return e;
  }

  std::array<Entry, 12> entries_;
  int count_ = 0;
};

// The four diary columns at argument positions first..first+3; read_diary
// reads them back from their column slots slot..slot+3.
template <bool Arrow>
void bind_diary(ColumnArgs<Arrow>& cols, const auto& a, int first) {
  cols.bind(a[first], ColumnKind::I64, "diary_timestamps");
  cols.bind(a[first + 1], ColumnKind::I32, "diary_abs_locs");
  cols.bind(a[first + 2], ColumnKind::I64, "diary_starts");
  cols.bind(a[first + 3], ColumnKind::I64, "diary_ends");
}
template <bool Arrow>
DiaryInput read_diary(ColumnArgs<Arrow>& cols, int slot) {
  DiaryInput d;
  d.timestamps = cols.template read<std::int64_t>(slot);
  d.abs_locs = cols.template read<std::int32_t>(slot + 1);
  d.starts = cols.template read<std::int64_t>(slot + 2);
  d.ends = cols.template read<std::int64_t>(slot + 3);
  return d;
}

// The optional starting_locs column at slot `slot`.
template <bool Arrow>
std::optional<std::span<const std::int64_t>> read_optional_i64(ColumnArgs<Arrow>& cols, int slot) {
  if (!cols.present(slot)) return std::nullopt;
  return cols.template read<std::int64_t>(slot);
}

// (uid, latitude, longitude, time) as NumPy arrays or Arrow arrays.
template <bool Arrow>
PyObject* trajectories_into_python(AgentTrajectories&& t) {
  Ref uid, lat, lng, time;
  if constexpr (Arrow) {
    uid = Ref(check(i64_results_into_arrow(std::move(t.uids))));
    lat = Ref(check(f64_results_into_arrow(std::move(t.latitudes))));
    lng = Ref(check(f64_results_into_arrow(std::move(t.longitudes))));
    time = Ref(check(i64_results_into_arrow(std::move(t.times))));
  } else {
    uid = Ref(check(numpy_from_vector(std::move(t.uids))));
    lat = Ref(check(numpy_from_vector(std::move(t.latitudes))));
    lng = Ref(check(numpy_from_vector(std::move(t.longitudes))));
    time = Ref(check(numpy_from_vector(std::move(t.times))));
  }
  return check(PyTuple_Pack(4, uid.get(), lat.get(), lng.get(), time.get()));
}

}  // namespace trakelo::py
