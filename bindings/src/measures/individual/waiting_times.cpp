// Waiting times between consecutive records. None of these functions
// releases the interpreter lock; the non-flat forms compute the groups on the
// worker pool while the caller waits, the flat forms on the calling thread.
#include "measures/individual/waiting_times.h"

#include "layout/trajectory_args.h"
#include "layout/validate.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/flat_lists_py.h"
#include "utils/numpy_bridge.h"
#include "utils/py_helpers.h"

namespace trakelo::py {
namespace {

// Computes the waiting times between consecutive records of each group, from millisecond
// timestamps converted to seconds, for indexed and presorted layouts. indexed_times and
// presorted_times import and check the arguments into IndexedTimes or PresortedTimes. Each public
// function passes those fields to an impl and returns the result as nested Python lists
// (flat_lists_into_python) or as one Arrow array of doubles (f64_results_into_arrow). Only the
// indexed inputs accept nullable timestamps. Their validity is kept in valid_rows and passed to
// the impl as a mask.
struct IndexedTimes {
  std::vector<std::size_t> indices;
  std::vector<std::size_t> ends;
  std::vector<double> seconds;
  ValidRows valid_rows;
};

// Arguments (timestamps_ms, indices, ends).
template <int N>
IndexedTimes indexed_times(const Args<N>& a) {
  auto [ts_array, idx_array, ends_array] = import_arrays<3>(a);
  IndexedTimes in;
  in.indices = as_slice(*idx_array);
  in.ends = as_slice(*ends_array);
  // The indexed form accepts a nullable column, whereas the presorted form uses as_i64_array; the
  // null slots are recorded in valid_rows on the next line.
  const ColumnView& ts = as_nullable_i64_array(*ts_array);
  // No float column is given (`{}`), so valid_rows reflects only the timestamp column.
  in.valid_rows = arrow_valid_rows_f64_i64({}, ts);
  in.seconds = ms_to_seconds(values_of<std::int64_t>(ts));
  // The bound is the timestamp count, so every index must address a timestamp row.
  validate_indexed_ends(ts.size(), in.indices, in.ends);
  return in;
}

struct PresortedTimes {
  std::vector<double> seconds;
  std::vector<std::size_t> ends;
};

// Arguments (timestamps_ms, ends).
template <int N>
PresortedTimes presorted_times(const Args<N>& a) {
  auto [ts_array, ends_array] = import_arrays<2>(a);
  PresortedTimes in;
  in.seconds = ms_to_seconds(values_of<std::int64_t>(as_i64_array(*ts_array, "timestamps_ms")));
  in.ends = as_slice(*ends_array);
  // The bound is the converted seconds length, which is one entry per timestamp.
  raise_if_error(validate_ends(in.seconds.size(), in.ends));
  return in;
}

TRAKELO_FUNCTION(waiting_times_indexed, "waiting_times_indexed(timestamps_ms, indices, ends)\n--\n\n") {
  const IndexedTimes in = indexed_times(bind(args, nargs, kwnames));
  return flat_lists_into_python(unwrap(waiting_times_indexed_impl(in.seconds, in.indices, in.ends, mask_span(in.valid_rows))));
}

TRAKELO_FUNCTION(waiting_times_indexed_flat, "waiting_times_indexed_flat(timestamps_ms, indices, ends)\n--\n\n") {
  const IndexedTimes in = indexed_times(bind(args, nargs, kwnames));
  return f64_results_into_arrow(
      unwrap(waiting_times_indexed_flat(in.seconds, in.indices, in.ends, mask_span(in.valid_rows))));
}

TRAKELO_FUNCTION(waiting_times_presorted, "waiting_times_presorted(timestamps_ms, ends)\n--\n\n") {
  const PresortedTimes in = presorted_times(bind(args, nargs, kwnames));
  return flat_lists_into_python(unwrap(waiting_times_impl(in.seconds, in.ends)));
}

TRAKELO_FUNCTION(waiting_times_presorted_flat, "waiting_times_presorted_flat(timestamps_ms, ends)\n--\n\n") {
  const PresortedTimes in = presorted_times(bind(args, nargs, kwnames));
  return f64_results_into_arrow(unwrap(waiting_times_flat(in.seconds, in.ends)));
}

}  // namespace
}  // namespace trakelo::py
