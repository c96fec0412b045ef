// Index builders and run finders for callers that need no time ordering.
#include <cstring>

#include "layout/time_ordering_py.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/helpers.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

// Both run vectors become UInt64 Arrow arrays, each held in a Ref as soon as it is built.
PyObject* runs_tuple(Runs&& runs) {
  return tuple_of(Ref(u64_results_into_arrow(std::move(runs.starts))), Ref(u64_results_into_arrow(std::move(runs.ends))));
}

TRAKELO_FUNCTION(indexed_user_indices, "indexed_user_indices(uids, num_groups)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  // num_groups is read before uids, so a bad count is reported before a bad uid column.
  const std::uint64_t num_groups = arg_u64(a[1], "num_groups");
  const UidArgument uids = uid_argument(a[0]);
  auto result = allow_threads([&] {
    // A private copy: the builder reads the codes more than once.
    const std::vector<std::uint32_t> own(uids.codes.begin(), uids.codes.end());
    // The builder's error result is unwrapped only after the lock is retaken.
    return trakelo::indexed_user_indices(own, num_groups);
  });
  return layout_tuple(unwrap(std::move(result)));
}

TRAKELO_FUNCTION(single_user_indices, "single_user_indices(length)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  const std::uint64_t length = arg_u64(a[0], "length");
  // This builder returns its layout directly; there is no error result to unwrap.
  return layout_tuple(trakelo::single_user_indices(length));
}

TRAKELO_FUNCTION(presorted_user_starts_ends, "presorted_user_starts_ends(uids)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  const UidArgument uids = uid_argument(a[0]);
  // Scans the UInt32 codes in place for runs of equal adjacent values; the builder is not called.
  Runs runs = allow_threads([&] { return run_boundaries<std::uint32_t>(uids.codes); });
  return runs_tuple(std::move(runs));
}

// Reads the flat buffer as T and finds runs of equal adjacent values with the lock released.
template <class T>
Runs runs_of(const ColumnView& v) {
  auto values = values_of<T>(v);
  return allow_threads([&] { return run_boundaries<T>(values); });
}

TRAKELO_FUNCTION(value_run_boundaries,
                 "value_run_boundaries(values)\n--\n\n"
                 "Start/end offsets of each maximal run of equal uid values, or `None` when\n"
                 "the column's type is not one this can scan directly.\n"
                 "\n"
                 "Only fixed-width primitive columns with no nulls are handled: those are a\n"
                 "flat buffer whose runs are found by comparing adjacent elements, which is\n"
                 "what makes this an order of magnitude cheaper than `run_end_encode`.\n"
                 "Anything else (strings, dictionaries, a column with nulls) returns `None`\n"
                 "so the caller can fall back rather than get a subtly different grouping.") {
  auto a = bind(args, nargs, kwnames);
  Array arr = extract_arrow_array(a[0], "values");
  const ColumnView& v = arr->view();
  // Any null returns None before the type is examined, so the caller falls back.
  if (arr->null_count() > 0) Py_RETURN_NONE;
  switch (arr->type()) {
    case TypeId::Int8: return runs_tuple(runs_of<std::int8_t>(v));
    case TypeId::Int16: return runs_tuple(runs_of<std::int16_t>(v));
    // Date32 shares the 32-bit integer layout, and Date64 and Timestamp share the 64-bit one; runs
    // are found on the raw counts, where unit and time zone do not change equality between
    // neighbours.
    case TypeId::Int32: case TypeId::Date32: return runs_tuple(runs_of<std::int32_t>(v));
    case TypeId::Int64: case TypeId::Date64: case TypeId::Timestamp: return runs_tuple(runs_of<std::int64_t>(v));
    case TypeId::UInt8: return runs_tuple(runs_of<std::uint8_t>(v));
    case TypeId::UInt16: return runs_tuple(runs_of<std::uint16_t>(v));
    case TypeId::UInt32: return runs_tuple(runs_of<std::uint32_t>(v));
    case TypeId::UInt64: return runs_tuple(runs_of<std::uint64_t>(v));
    // Any type not listed returns None.
    default: Py_RETURN_NONE;
  }
}

TRAKELO_FUNCTION(coordinates_all_finite,
                 "coordinates_all_finite(latitudes, longitudes)\n--\n\n"
                 "Do the coordinate columns hold only finite, non-null values?\n"
                 "\n"
                 "The other half of the presorted fast path's precondition: those kernels sum\n"
                 "coordinates with no per-row validity test, so they may only be used on data\n"
                 "the `indexed` kernels would not have filtered.") {
  auto a = bind(args, nargs, kwnames);
  Array lat_array = extract_arrow_array(a[0], "latitudes");
  Array lon_array = extract_arrow_array(a[1], "longitudes");
  const ColumnView& lat = as_nullable_f64_array(*lat_array, "latitudes");
  const ColumnView& lon = as_nullable_f64_array(*lon_array, "longitudes");
  // A null in either column answers false before any value is scanned; the validity test skips
  // columns that have no bitmap.
  if ((lat.validity && lat.null_count > 0) || (lon.validity && lon.null_count > 0)) Py_RETURN_FALSE;
  // Both scans run with the lock released; && skips the longitudes once a non-finite latitude is
  // found.
  const bool ok = allow_threads([&] { return all_finite(f64_values(lat)) && all_finite(f64_values(lon)); });
  return PyBool_FromLong(ok);
}

}  // namespace
}  // namespace trakelo::py
