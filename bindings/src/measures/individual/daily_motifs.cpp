// canonical_adjacency_form and the four daily motif functions.
#include "measures/individual/daily_motifs.h"

#include "measures/individual/canonical_form.h"
#include "measures/individual/py_messages.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

// ---- argument helpers ------------------------------------------------------

[[noreturn]] void argument_type_error(const char* name, const std::string& text) {
  // Sets a TypeError with the given text and hands it to rethrow_argument_error with the
  // argument's name. This function never returns.
  PyErr_SetString(PyExc_TypeError, text.c_str());
  rethrow_argument_error(name);
}

std::uint16_t arg_u16(PyObject* o, const char* name) {
  // The value is read as 64-bit unsigned, then narrowed: 65535 passes and 65536 raises
  // OverflowError.
  const std::uint64_t v = arg_u64(o, name);
  if (v > 0xFFFF) {
    PyErr_SetString(PyExc_OverflowError, msg::kIntegerOutOfRange);
    throw_error_already_set();
  }
  return static_cast<std::uint16_t>(v);
}

// A sequence of (u, v) tuples of unsigned 32-bit integers.
std::vector<std::pair<std::uint32_t, std::uint32_t>> arg_edge_pairs(PyObject* o, const char* name) {
  // A str is also a sequence, so it is refused first with its own message rather than being read
  // character by character.
  if (PyUnicode_Check(o)) argument_type_error(name, msg::kStrNotPairs);
  if (!PySequence_Check(o))
    argument_type_error(name, msg::cannot_convert(Py_TYPE(o)->tp_name, "Sequence"));
  const Py_ssize_t n = PySequence_Size(o);
  // A negative size means Python has already set an error, which is passed on under this
  // argument's name.
  if (n < 0) rethrow_argument_error(name);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Ref owns the new reference from PySequence_GetItem, so each item is released even when a
    // later check throws.
    Ref item(PySequence_GetItem(o, i));
    if (!item) rethrow_argument_error(name);
    // Only real tuples are accepted, so a list such as [0, 1] is refused.
    if (!PyTuple_Check(item.get()))
      argument_type_error(name, msg::cannot_convert(Py_TYPE(item.get())->tp_name, "tuple"));
    const Py_ssize_t len = PyTuple_GET_SIZE(item.get());
    if (len != 2)
      argument_type_error(name, msg::pair_length(static_cast<std::size_t>(len)));
    // Both ends must fit in unsigned 32 bits. The range against n_nodes is checked by the caller.
    const std::uint32_t u = arg_u32(PyTuple_GET_ITEM(item.get(), 0), name);
    const std::uint32_t v = arg_u32(PyTuple_GET_ITEM(item.get(), 1), name);
    out.emplace_back(u, v);
  }
  return out;
}

// ---- converters of the motif functions -------------------------------------

const ColumnView& as_u16_array(const ImportedArray& a, const char* name) {
  // Requires exact UInt16 with no nulls, in the style of the other as_*_array converters.
  if (a.type() != TypeId::UInt16) raise_value_error(msg::wrong_arrow_type("uint16", name));
  if (a.null_count() > 0) raise_value_error(msg::arrow_array_nulls(name));
  return a.view();
}

// An owned copy of an index column: the kernel reads it with the lock
// released and must not see it change.
std::vector<std::size_t> owned_u64(const ImportedArray& a, const char* name) {
  auto v = values_of<std::uint64_t>(as_u64_array(a, name));
  return {v.begin(), v.end()};
}

PurposeLookup build_purpose_lookup(const ImportedArray& user_idx, const ImportedArray& location_code,
                                   const ImportedArray& purpose_code) {
  // Three parallel lookup columns. The location and purpose columns may be longer than user_idx
  // but not shorter, and their extra rows are ignored.
  auto users = values_of<std::uint32_t>(as_u32_array(user_idx, "user_idx"));
  auto locations = values_of<std::uint32_t>(as_u32_array(location_code, "location_code"));
  auto purposes = values_of<std::uint16_t>(as_u16_array(purpose_code, "purpose_code"));
  if (locations.size() < users.size())
    raise_value_error(msg::kLookupLocationsShort);
  if (purposes.size() < users.size())
    raise_value_error(msg::kLookupPurposesShort);
  PurposeLookup table;
  table.reserve(users.size());
  // Keyed by purpose_lookup_key(user, location). Plain assignment lets a later row for the same
  // pair overwrite an earlier one.
  for (std::size_t i = 0; i < users.size(); ++i) table[purpose_lookup_key(users[i], locations[i])] = purposes[i];
  return table;
}

// Returns three parallel Arrow arrays: UInt64 users, Int32 days and Int64 motif keys. unwrap
// raises any kernel error first.
PyObject* motif_result(Result<DailyMotifColumns>&& r) {
  DailyMotifColumns out = unwrap(std::move(r));
  return tuple_of(Ref(u64_results_into_arrow(std::move(out.users))),
                  Ref(i32_results_into_arrow(std::move(out.days))),
                  Ref(i64_results_into_arrow(std::move(out.keys))));
}

// Columns shared by every form: location codes, times and durations.
struct MotifInputs {
  // Optional columns stay as empty Arrays: purposes in the joined forms, durations when None,
  // indices in the presorted forms and the lookup columns in the unjoined forms.
  Array locations, purposes, starts, ends_ts, durations, indices, ends;
  Array lookup_user, lookup_location, lookup_purpose;
};

void fill_common(MotifColumns& c, const MotifInputs& in) {
  // Purposes and durations are set only when given. Both timestamp columns must be Arrow
  // timestamps in microseconds.
  c.locations = values_of<std::uint32_t>(as_u32_array(*in.locations, "location_codes"));
  if (in.purposes) c.purposes = values_of<std::uint16_t>(as_u16_array(*in.purposes, "purpose_codes"));
  c.start_us = values_of<std::int64_t>(as_timestamp_us_array(*in.starts, "start_timestamps"));
  c.end_us = values_of<std::int64_t>(as_timestamp_us_array(*in.ends_ts, "end_timestamps"));
  if (in.durations) c.durations = values_of<double>(as_f64_array(*in.durations, "durations"));
}

Array import_optional(PyObject* o) { return is_none(o) ? Array() : import_array(o); }

// Imports the arguments of every form in parameter order: location_codes[,
// purpose_codes], start_timestamps, end_timestamps, durations[, the three
// lookup columns][, indices], ends. Returns the position of the next one.
template <int N>
int import_motif_inputs(MotifInputs& in, const Args<N>& a, bool joined, bool indexed) {
  // Example: the joined indexed form reads location_codes, start_timestamps, end_timestamps,
  // durations, the three lookup columns, indices and ends, then returns 9, the position of
  // home_purpose_code.
  int i = 0;
  in.locations = import_array(a[i++]);
  if (!joined) in.purposes = import_array(a[i++]);
  in.starts = import_array(a[i++]);
  in.ends_ts = import_array(a[i++]);
  in.durations = import_optional(a[i++]);
  if (joined) {
    in.lookup_user = import_array(a[i++]);
    in.lookup_location = import_array(a[i++]);
    in.lookup_purpose = import_array(a[i++]);
  }
  if (indexed) in.indices = import_array(a[i++]);
  in.ends = import_array(a[i++]);
  return i;
}

// After the scalar arguments: the row columns, the layout, the lookup table
// of the joined forms, then the kernel with the lock released.
PyObject* run_motifs(MotifColumns& c, const MotifInputs& in) {
  fill_common(c, in);
  // indices stays empty for the presorted forms, and the kernel then gets no index span.
  std::optional<std::vector<std::size_t>> indices;
  if (in.indices) indices = owned_u64(*in.indices, "indices");
  const std::vector<std::size_t> ends = owned_u64(*in.ends, "ends");
  PurposeLookup table;
  // A lookup_user column marks a joined form. Purposes then come from the table instead of from
  // purpose_codes.
  if (in.lookup_user) {
    table = build_purpose_lookup(*in.lookup_user, *in.lookup_location, *in.lookup_purpose);
    c.source = MotifColumns::PurposeSource::Lookup;
    // c.lookup points at the local table, which stays alive until allow_threads returns below.
    c.lookup = &table;
  }
  std::optional<std::span<const std::size_t>> idx;
  if (indices) idx = std::span<const std::size_t>(*indices);
  // The view columns in c still point into the imported arrays held by in, which outlive this
  // call.
  auto r = allow_threads([&] { return compute_daily_motifs_impl(c, idx, ends); });
  return motif_result(std::move(r));
}

template <bool Joined, bool Indexed, int N>
PyObject* daily_motifs(const Args<N>& a) {
  MotifInputs in;
  // next is the position of the first scalar argument, which depends on the form.
  const int next = import_motif_inputs(in, a, Joined, Indexed);
  MotifColumns c;
  c.home_purpose_code = arg_u16(a[next], "home_purpose_code");
  // Only the joined forms take unmatched_purpose_code, and it comes right after home_purpose_code.
  if constexpr (Joined) c.unmatched_purpose_code = arg_u16(a[next + 1], "unmatched_purpose_code");
  return run_motifs(c, in);
}

// ---- Python functions ------------------------------------------------------

TRAKELO_FUNCTION(canonical_adjacency_form, "canonical_adjacency_form(n_nodes, edges)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  // n_nodes is checked against kMaxMotifNodes only after the edges are read, so edge type errors
  // are reported first.
  const std::uint32_t n = arg_u32(a[0], "n_nodes");
  const auto edges = arg_edge_pairs(a[1], "edges");
  if (n > kMaxMotifNodes) raise_value_error(msg::kMotifNodeLimit);
  std::uint64_t mask = 0;
  for (const auto& [u, v] : edges) {
    // Every endpoint must be below n_nodes. For n = 3, an edge (1, 3) is refused.
    if (u >= n || v >= n) raise_value_error(msg::kEdgeEndpoints);
    // Each edge ORs one bit into the adjacency mask, so a repeated edge sets the same bit again.
    mask |= adjacency_bit(n, u, v);
  }
  // The canonical mask is returned as a Python int built from the 64-bit unsigned value.
  return check(PyLong_FromUnsignedLongLong(canonical_adjacency_mask(n, mask)));
}

TRAKELO_FUNCTION(daily_motifs_indexed,
                 "daily_motifs_indexed(location_codes, purpose_codes, start_timestamps, end_timestamps, durations, "
                 "indices, ends, home_purpose_code)\n--\n\n") {
  // The four motif functions differ only in the Joined and Indexed flags, which fix both the
  // argument layout and the purpose source.
  return daily_motifs</*Joined=*/false, /*Indexed=*/true>(bind(args, nargs, kwnames));
}

TRAKELO_FUNCTION(daily_motifs_presorted,
                 "daily_motifs_presorted(location_codes, purpose_codes, start_timestamps, end_timestamps, durations, "
                 "ends, home_purpose_code)\n--\n\n") {
  return daily_motifs</*Joined=*/false, /*Indexed=*/false>(bind(args, nargs, kwnames));
}

TRAKELO_FUNCTION(daily_motifs_indexed_joined,
                 "daily_motifs_indexed_joined(location_codes, start_timestamps, end_timestamps, durations, "
                 "lookup_user_idx, lookup_location_code, lookup_purpose_code, indices, ends, home_purpose_code, "
                 "unmatched_purpose_code)\n--\n\n"
                 "Joined sibling of `daily_motifs_indexed`: takes `location_codes`,\n"
                 "`start_timestamps`, `end_timestamps` and optional `durations` (no\n"
                 "`purpose_codes`) plus three lookup columns with one row per (uid, location_id),\n"
                 "resolved from a `Locations` table: the purpose of a row is the lookup entry for\n"
                 "(its user's group position, its location code), or `unmatched_purpose_code`\n"
                 "when there is none. A later lookup row for the same pair wins.") {
  return daily_motifs</*Joined=*/true, /*Indexed=*/true>(bind(args, nargs, kwnames));
}

TRAKELO_FUNCTION(daily_motifs_presorted_joined,
                 "daily_motifs_presorted_joined(location_codes, start_timestamps, end_timestamps, durations, "
                 "lookup_user_idx, lookup_location_code, lookup_purpose_code, ends, home_purpose_code, "
                 "unmatched_purpose_code)\n--\n\n"
                 "Joined sibling of `daily_motifs_presorted`: purposes come from the lookup\n"
                 "columns as in `daily_motifs_indexed_joined`.") {
  return daily_motifs</*Joined=*/true, /*Indexed=*/false>(bind(args, nargs, kwnames));
}

}  // namespace
}  // namespace trakelo::py
