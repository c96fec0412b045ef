// privacy_assess_risk and its result class PrivacyRiskResult.
#include "privacy/risk.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "privacy/py_messages.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/h3/h3.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

// The string's position in kNames is cast to AttackKind, so the order must match the enumerators;
// for example, "time" becomes enumerator 2. A name not in the list raises ValueError.
AttackKind attack_kind(std::string_view s) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "location", "sequence", "time", "unique_location", "frequency", "probability", "proportion", "home_work"};
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (s == kNames[i]) return static_cast<AttackKind>(i);
  raise_value_error(msg::kUnknownAttack);
}

// A Python object header followed by a pointer to the result. The object owns that result, and
// result_dealloc deletes it.
struct ResultObject {
  PyObject_HEAD
  PrivacyRiskOutput* out;
};

// The type is read before tp_free because self cannot be touched afterwards. The type reference is
// dropped last, since instances of a heap type hold a reference to it.
void result_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<ResultObject*>(self)->out;
  type->tp_free(self);
  Py_DECREF(type);
}

// These overloads choose the Arrow column type from the element type, so each getter's column type
// follows its member.
PyObject* typed_column(std::vector<double>&& v) { return f64_results_into_arrow(std::move(v)); }
PyObject* typed_column(std::vector<std::uint64_t>&& v) { return u64_results_into_arrow(std::move(v)); }

// Each read hands back a new pyarrow array over a fresh copy of the column.
// Its type is fixed by the column (Float64 or UInt64), never inferred from
// the values; pyarrow imports the copy through the Arrow C data interface.
// Without pyarrow the ImportError surfaces from the read.
template <auto Member>
PyObject* column_getter(PyObject* self, void*) noexcept {
  try {
    // The template's pointer to member selects which column of the stored output this getter
    // reads.
    const auto& v = reinterpret_cast<ResultObject*>(self)->out->*Member;
    Ref pyarrow(check(PyImport_ImportModule("pyarrow")));
    // std::vector(v) copies the column, so converting it leaves the stored output unchanged for
    // later reads.
    Ref column(check(typed_column(std::vector(v))));
    return check(PyObject_CallMethod(pyarrow.get(), "array", "O", column.get()));
  } catch (...) {
    // The getter is noexcept and is called by CPython, so any C++ exception is turned into a
    // Python error and signalled with nullptr.
    translate_current_exception();
    return nullptr;
  }
}

// The setter slot is null, so each column attribute is read-only.
#define TRAKELO_PRIVACY_COLUMN(NAME) \
  PyGetSetDef { #NAME, &column_getter<&PrivacyRiskOutput::NAME>, nullptr, nullptr, nullptr }

// Nine column getters followed by the zero-filled entry that ends the table.
PyGetSetDef result_getset[] = {
    TRAKELO_PRIVACY_COLUMN(user_indices), TRAKELO_PRIVACY_COLUMN(risks),
    TRAKELO_PRIVACY_COLUMN(force_lats),   TRAKELO_PRIVACY_COLUMN(force_lngs),
    TRAKELO_PRIVACY_COLUMN(row_indices),  TRAKELO_PRIVACY_COLUMN(force_user_indices),
    TRAKELO_PRIVACY_COLUMN(instances),    TRAKELO_PRIVACY_COLUMN(elems),
    TRAKELO_PRIVACY_COLUMN(probs),        PyGetSetDef{},
};

// Created once, by module initialisation; instances come only from
// privacy_assess_risk.
PyTypeObject* result_type() {
  // A function-local static, so the type is built once on first call.
  static PyTypeObject* type = [] {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&result_dealloc)},
        {Py_tp_getset, result_getset},
        {0, nullptr},
    };
    // DISALLOW_INSTANTIATION stops Python code from calling PrivacyRiskResult(); the basic size
    // leaves room for the output pointer.
    PyType_Spec type_def{"trakelo._core.PrivacyRiskResult", static_cast<int>(sizeof(ResultObject)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_def));
  }();
  return type;
}
// Registers PrivacyRiskResult, with result_type supplying its type object.
TRAKELO_CLASS(PrivacyRiskResult, &result_type);

PyObject* wrap_result(PrivacyRiskOutput&& out) {
  // The unique_ptr owns the output until allocation succeeds, so a failed tp_alloc frees it
  // through the throw.
  auto owned = std::make_unique<PrivacyRiskOutput>(std::move(out));
  PyTypeObject* type = result_type();
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) throw_error_already_set();
  // From here the object owns the output, and result_dealloc deletes it.
  reinterpret_cast<ResultObject*>(self)->out = owned.release();
  return self;
}

TRAKELO_FUNCTION(privacy_assess_risk,
                 "privacy_assess_risk(latitudes, longitudes, ends, target_user_indices, attack, knowledge_length, "
                 "time_keys=None, indices=None, tolerance=0.0, force_instances=False, h3_resolution=12, "
                 "location_ids=None)\n--\n\n"
                 "Re-identification risk of each target user (group of `ends`) when an adversary\n"
                 "knows `knowledge_length` elements of its data: every combination of that many\n"
                 "elements is an instance, matched by every compatible user; the risk is the\n"
                 "largest 1 / matches. Attacks: location, sequence, time (observations);\n"
                 "unique_location, frequency, probability, proportion (distinct locations,\n"
                 "fewest visits first) and home_work (the two most visited locations; equal\n"
                 "counts put the cell whose centre lies further south first, then further\n"
                 "west). Locations are the H3 cells of the points at `h3_resolution` unless\n"
                 "`location_ids` gives them. With `force_instances`, one row per element of\n"
                 "every matched instance instead of one risk per user.") {
  // Positions 0 to 5 are always bound. Positions 6 to 11 are the optional keywords in docstring
  // order.
  auto a = bind(args, nargs, kwnames);
  const std::string attack = arg_str(a[4], "attack");
  const std::uint64_t knowledge_length = arg_u64(a[5], "knowledge_length");
  const double tolerance = arg_f64(a.value(8), "tolerance");
  const bool force_instances = arg_bool(a.value(9), "force_instances");
  const std::uint8_t h3_resolution = arg_u8(a.value(10), "h3_resolution");

  // These arrays live until return, because time_keys, lat and lng read directly from them.
  Array time_array, lat_array, lng_array, ids_array;
  std::optional<std::span<const std::uint32_t>> time_keys;
  // An absent argument and an explicit None both leave time_keys empty.
  if (a[6] && !is_none(a[6])) {
    time_array = import_array(a[6]);
    time_keys = values_of<std::uint32_t>(as_u32_array(*time_array, "time_keys"));
  }
  std::optional<std::vector<std::size_t>> indices;
  // The indices are copied into owned std::size_t offsets.
  if (a[7] && !is_none(a[7])) indices = as_slice(*import_array(a[7]));
  const std::vector<std::size_t> ends = as_slice(*import_array(a[2]));
  const std::vector<std::size_t> targets = as_slice(*import_array(a[3]));
  lat_array = import_array(a[0]);
  // Nullable columns are accepted; their null rows are kept out of the row mask built below.
  const ColumnView& lat = as_nullable_f64_array(*lat_array, "latitudes");
  lng_array = import_array(a[1]);
  const ColumnView& lng = as_nullable_f64_array(*lng_array, "longitudes");
  std::optional<std::vector<std::uint64_t>> given_ids;
  if (a[11] && !is_none(a[11])) {
    ids_array = import_array(a[11]);
    auto ids = values_of<std::uint64_t>(as_u64_array(*ids_array, "location_ids"));
    // The ids are copied into an owned vector so they can later be moved into location_ids.
    given_ids.emplace(ids.begin(), ids.end());
  }
  // Rejected before any cells are computed.
  if (given_ids && force_instances) raise_value_error(msg::kForceWithLocationIds);

  // The row mask covers only the rows both columns have; a length mismatch
  // is the kernel's message.
  const ValidRows mask = lat.size() <= lng.size() ? arrow_valid_rows({&lat, &lng}) : arrow_valid_rows({&lng, &lat});
  const std::span<const double> lat_values = f64_values(lat), lng_values = f64_values(lng);
  // Only rows present in both columns count; for example, with 5 latitudes and 4 longitudes, rows
  // is 4.
  const std::size_t rows = std::min(lat_values.size(), lng_values.size());
  std::vector<std::uint64_t> location_ids;
  std::vector<std::uint8_t> valid_rows;
  if (!given_ids) {
    // The resolution is only checked when cells are computed; with location_ids given,
    // h3_resolution is not used.
    if (h3_resolution > h3::kMaxResolution) raise_value_error(msg::privacy_h3_resolution(h3_resolution));
    allow_threads([&] {
      // Null rows come in through the mask. A row whose cell is h3::kNoCell is marked 0 in
      // valid_rows, and every other row is marked 1.
      location_ids = h3::batch_latlng_to_cells(lat_values, lng_values, h3_resolution, mask_span(mask));
      valid_rows.resize(location_ids.size());
      for (std::size_t i = 0; i < location_ids.size(); ++i) valid_rows[i] = location_ids[i] != h3::kNoCell;
    });
  } else {
    location_ids = std::move(*given_ids);
    // With given ids, validity comes from the null mask; when there is no mask, all rows are
    // valid, for example 4 ones in the case above.
    valid_rows = mask ? *mask : std::vector<std::uint8_t>(rows, 1);
  }
  // The input struct holds spans into this frame's vectors and arrays, which must outlive the
  // kernel call below.
  PrivacyRiskInput in;
  // The attack name is parsed only after all arrays are read, so an unknown attack raises here.
  in.attack = attack_kind(attack);
  in.lat = lat_values;
  in.lng = lng_values;
  in.time_keys = time_keys;
  if (indices) in.indices = std::span<const std::size_t>(*indices);
  in.ends = ends;
  in.targets = targets;
  in.knowledge_length = knowledge_length;
  in.tolerance = tolerance;
  in.force_instances = force_instances;
  in.valid_rows = valid_rows;
  in.location_ids = location_ids;
  // The risk computation keeps the interpreter lock.
  return wrap_result(unwrap(privacy_assess_risk_impl(in)));
}

}  // namespace
}  // namespace trakelo::py
