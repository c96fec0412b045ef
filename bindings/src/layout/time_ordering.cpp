// time_ordered_user_indices and the timestamp-order checks.
#include "layout/time_ordering_py.h"

#include <cstring>

#include "layout/py_messages.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

// Any type other than Timestamp is refused. With nulls present, a copy is made in which each null
// slot holds kNullTimestamp; otherwise the span points into the Arrow buffer and owned stays
// empty.
TimestampValues timestamp_values(const ImportedArray& a, const char* name) {
  if (a.type() != TypeId::Timestamp) raise_value_error(msg::wrong_arrow_type("timestamp", name));
  const ColumnView& v = a.view();
  TimestampValues out;
  const std::int64_t* raw = v.typed<std::int64_t>();
  // A column that has a bitmap but no nulls is still read in place.
  if (v.validity && v.null_count > 0) {
    out.owned.resize(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out.owned[i] = v.is_valid(i) ? raw[i] : kNullTimestamp;
    // values now views owned; the move operations of TimestampValues re-point it when the struct
    // moves.
    out.values = out.owned;
  } else {
    out.values = {raw, v.size()};
  }
  return out;
}

// The array is kept in the result, so the in-place timestamp span stays backed for as long as the
// argument is held.
TimestampArgument timestamp_argument(PyObject* obj, const char* name) {
  TimestampArgument out;
  out.array = extract_arrow_array(obj, name);
  out.ts = timestamp_values(*out.array, name);
  return out;
}

// uids must be a UInt32 Arrow array; codes views its buffer, kept alive by array.
UidArgument uid_argument(PyObject* obj) {
  UidArgument out;
  out.array = extract_arrow_array(obj, "uids");
  out.codes = values_of<std::uint32_t>(as_u32_array(*out.array, "uids"));
  return out;
}

// Both layout vectors are moved into UInt64 Arrow arrays.
PyObject* layout_tuple(IndexLayout&& layout) {
  return tuple_of(Ref(u64_results_into_arrow(std::move(layout.sorted_indices))),
                  Ref(u64_results_into_arrow(std::move(layout.ends))));
}

namespace {

// The builders read codes and times more than once (range scans, counting,
// placing, sorting): a private copy keeps a change by another thread from
// sending a row outside its tables.
void own_values(TimestampValues& ts) {
  // Nothing is copied when the values are empty or already view owned; a borrowed span is copied
  // into owned and values re-pointed.
  if (ts.values.empty() || (!ts.owned.empty() && ts.values.data() == ts.owned.data())) return;
  ts.owned.assign(ts.values.begin(), ts.values.end());
  ts.values = ts.owned;
}

TRAKELO_FUNCTION(time_ordered_user_indices, "time_ordered_user_indices(uids, timestamps, num_groups=None)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  // Read first but required only when uids are given.
  const std::optional<std::uint64_t> num_groups = arg_optional_u64(a[2], "num_groups");
  TimestampArgument t = timestamp_argument(a[1], "timestamps");
  TimestampValues& ts = t.ts;
  // With no uids, every row belongs to one user and num_groups is not used.
  if (is_none(a[0])) {
    IndexLayout layout = allow_threads([&] {
      own_values(ts);
      return time_ordered_indices_single_user(ts.values);
    });
    return layout_tuple(std::move(layout));
  }
  const UidArgument uids = uid_argument(a[0]);
  // Raised after uids are read, so a bad uid column is reported before a missing count.
  if (!num_groups) raise_value_error(msg::kGroupsRequired);
  const std::span<const std::uint32_t> codes = uids.codes;
  // Empty codes with timestamps is a length mismatch, not an empty result.
  if (codes.empty() && !ts.values.empty())
    raise_value_error(msg::uid_timestamp_lengths(0, ts.values.size()));
  // Both copies are made after the lock is released, so the builder reads only private data.
  auto result = allow_threads([&] {
    own_values(ts);
    const std::vector<std::uint32_t> own(codes.begin(), codes.end());
    return time_ordered_indices_for_u32_codes(own, ts.values, *num_groups);
  });
  return layout_tuple(unwrap(std::move(result)));
}

TRAKELO_FUNCTION(validate_timestamps_sorted,
                 "validate_timestamps_sorted(timestamps)\n--\n\n"
                 "Are timestamps non-decreasing across the whole column?\n"
                 "\n"
                 "The no-uid-column case of the presorted precondition: one individual, so\n"
                 "there is no grouping to establish and only time order is left.") {
  auto a = bind(args, nargs, kwnames);
  const TimestampArgument t = timestamp_argument(a[0], "timestamps");
  // Scans the column in place with the lock released; null slots read as kNullTimestamp.
  const bool ok = allow_threads([&] { return validate_non_decreasing_timestamps(t.ts.values); });
  return PyBool_FromLong(ok);
}

TRAKELO_FUNCTION(validate_timestamps_within_ends,
                 "validate_timestamps_within_ends(timestamps, ends)\n--\n\n"
                 "Validate that timestamps rise within every run delimited by `ends`.\n"
                 "\n"
                 "The counterpart to `validate_grouped_user_timestamps` for callers that\n"
                 "already hold run boundaries -- deriving them from a `run_end_encode` scan is\n"
                 "cheaper than dense-coding the uid column when the answer turns out to be yes.") {
  auto a = bind(args, nargs, kwnames);
  const TimestampArgument t = timestamp_argument(a[0], "timestamps");
  Array ends_array = extract_arrow_array(a[1], "ends");
  const ColumnView& ends_col = as_u64_array(*ends_array, "ends");
  // A private copy: the checks read `ends` more than once.
  auto ev = values_of<std::uint64_t>(ends_col);
  // The timestamps are still read in place.
  std::vector<std::uint64_t> ends(ev.begin(), ev.end());
  const bool ok = allow_threads([&] { return validate_non_decreasing_within_ends(t.ts.values, ends); });
  return PyBool_FromLong(ok);
}

}  // namespace
}  // namespace trakelo::py
