// The 5-minute expansion of staypoint intervals, plain and with imputation.
#include "preprocessing/expand_5min.h"

#include "layout/validate.h"
#include "preprocessing/py_messages.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/numpy_bridge.h"
#include "utils/py_helpers.h"

namespace trakelo::py {
namespace {

TRAKELO_FUNCTION(expand_5min_trajectory_batch_indexed,
                 "expand_5min_trajectory_batch_indexed(start_timestamps_ms, end_timestamps_ms, sorted_indices, ends)\n"
                 "--\n\n"
                 "Expand each user's staypoints into the 5-minute instants they cover.\n"
                 "\n"
                 "A staypoint is one row with a start and an end time in milliseconds; its\n"
                 "slices are the multiples of 300000 ms inside the closed interval. Each\n"
                 "instant is emitted once per user, by the first row (in index order) that\n"
                 "covers it. Rows whose start or end is the smallest int64 value are skipped.\n"
                 "\n"
                 "Returns (user_range_idx, slice_ms, source_row_idx): the position of the\n"
                 "user's range in `ends` (NumPy uint64), the instant (Arrow int64), and the\n"
                 "input row that produced it (NumPy uint64), so that location or any other\n"
                 "per-row column can be fetched by `source_row_idx`.") {
  auto a = bind(args, nargs, kwnames);
  Array start_a = import_array(a[0]);
  Array end_a = import_array(a[1]);
  Array idx_a = import_array(a[2]);
  Array ends_a = import_array(a[3]);
  auto starts = values_of<std::int64_t>(as_i64_array(*start_a, "start_timestamps_ms"));
  auto ends_ms = values_of<std::int64_t>(as_i64_array(*end_a, "end_timestamps_ms"));
  if (starts.size() != ends_ms.size())
    raise_value_error(msg::kStartEndLengths);
  std::vector<std::size_t> indices = as_slice(*idx_a);
  std::vector<std::size_t> ends = as_slice(*ends_a);
  validate_indexed_ends(starts.size(), indices, ends);
  Expand5MinBatch r = allow_threads([&] {
    // Private copies: the output is counted before it is made, and both
    // passes must see the same values.
    const std::vector<std::int64_t> s(starts.begin(), starts.end()), e(ends_ms.begin(), ends_ms.end());
    return expand_5min_trajectory_batch_indexed_impl(s, e, indices, ends);
  });
  Ref user(numpy_from_vector(std::move(r.user_range_idx)));
  Ref slices(check(i64_results_into_arrow(std::move(r.slice_ms))));
  Ref source(numpy_from_vector(std::move(r.source_row_idx)));
  return check(PyTuple_Pack(3, user.get(), slices.get(), source.get()));
}

TRAKELO_FUNCTION(expand_5min_trajectory_with_imputation_batch_indexed,
                 "expand_5min_trajectory_with_imputation_batch_indexed(start_timestamps_ms, end_timestamps_ms, "
                 "location_codes, sorted_indices, ends)\n"
                 "--\n\n"
                 "Expand each user's staypoints into 5-minute slices and fill the gaps.\n"
                 "\n"
                 "Observed slices are those of `expand_5min_trajectory_batch_indexed`, each\n"
                 "carrying the location code of its source row. Between a user's first and\n"
                 "last observed slice, an unobserved instant takes the user's anchor location\n"
                 "for its UTC hour: the code observed most often in hours 2-5, hour 10 or\n"
                 "hours 14-16 (ties go to the code seen first in that window); instants in\n"
                 "no window, or in a window without observations, are skipped.\n"
                 "\n"
                 "The emitted slices come back run-length encoded: one record per run of\n"
                 "consecutive emitted slices with the same code, the first slice of each\n"
                 "code forming a run of its own. Sum `run_length` rather than counting rows.\n"
                 "\n"
                 "Returns (user_range_idx, run_start_ms, location_code, run_length): NumPy\n"
                 "uint64, then Arrow int64, uint32 and uint32.") {
  auto a = bind(args, nargs, kwnames);
  Array start_a = import_array(a[0]);
  Array end_a = import_array(a[1]);
  Array code_a = import_array(a[2]);
  Array idx_a = import_array(a[3]);
  Array ends_a = import_array(a[4]);
  auto starts = values_of<std::int64_t>(as_i64_array(*start_a, "start_timestamps_ms"));
  auto ends_ms = values_of<std::int64_t>(as_i64_array(*end_a, "end_timestamps_ms"));
  auto codes = values_of<std::uint32_t>(as_u32_array(*code_a, "location_codes"));
  if (starts.size() != ends_ms.size())
    raise_value_error(msg::kStartEndLengths);
  if (codes.size() != starts.size())
    raise_value_error(msg::kLocationCodesLength);
  std::vector<std::size_t> indices = as_slice(*idx_a);
  std::vector<std::size_t> ends = as_slice(*ends_a);
  validate_indexed_ends(starts.size(), indices, ends);
  ImputedRunBatch r = allow_threads([&] {
    // Private copies: the output is counted before it is made, and both
    // passes must see the same values.
    const std::vector<std::int64_t> s(starts.begin(), starts.end()), e(ends_ms.begin(), ends_ms.end());
    const std::vector<std::uint32_t> c(codes.begin(), codes.end());
    return expand_5min_trajectory_with_imputation_batch_indexed_impl(s, e, c, indices, ends);
  });
  Ref user(numpy_from_vector(std::move(r.user_range_idx)));
  Ref run_start(check(i64_results_into_arrow(std::move(r.run_start_ms))));
  Ref code(check(u32_results_into_arrow(std::move(r.location_code))));
  Ref length(check(u32_results_into_arrow(std::move(r.run_length))));
  return check(PyTuple_Pack(4, user.get(), run_start.get(), code.get(), length.get()));
}

}  // namespace
}  // namespace trakelo::py
