// activity_counts, activity_transition_counts, daily_activity_percentages.
// Inputs are copied, then counted on the calling thread without the lock.
#include "measures/individual/activity_stats.h"

#include "layout/trajectory_args.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

// Copies a column's values into an owned vector, so a kernel running without the lock never reads
// the imported buffer.
template <class T>
std::vector<T> owned(const ColumnView& c) {
  auto v = values_of<T>(c);
  return {v.begin(), v.end()};
}

// Returns one UInt64 Arrow array of counts, converted from the kernel's result.
TRAKELO_FUNCTION(activity_counts, "activity_counts(codes, n_activities)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  Array codes_a = import_array(a[0]);
  const std::uint64_t n_activities = arg_u64(a[1], "n_activities");
  std::vector<std::uint32_t> codes = owned<std::uint32_t>(as_u32_array(*codes_a, "codes"));
  auto counts = allow_threads([&] { return trakelo::activity_counts(codes, n_activities); });
  return u64_results_into_arrow(unwrap(std::move(counts)));
}

TRAKELO_FUNCTION(activity_transition_counts, "activity_transition_counts(codes, indices, ends, n_activities)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  auto [codes_a, idx_a, ends_a] = import_arrays<3>(a);
  const std::uint64_t n_activities = arg_u64(a[3], "n_activities");
  // as_slice returns indices and ends as owned size_t vectors.
  std::vector<std::size_t> indices = as_slice(*idx_a);
  std::vector<std::size_t> ends = as_slice(*ends_a);
  // Codes are checked after indices and ends, so a bad layout column is reported before a bad
  // codes column.
  std::vector<std::uint32_t> codes = owned<std::uint32_t>(as_u32_array(*codes_a, "codes"));
  auto counts =
      allow_threads([&] { return trakelo::activity_transition_counts(codes, indices, ends, n_activities); });
  // Transition counts come back as one UInt64 Arrow array, whose layout is set by the kernel.
  return u64_results_into_arrow(unwrap(std::move(counts)));
}

// Every input is copied before the lock is released, and the result is one Float64 Arrow array.
TRAKELO_FUNCTION(daily_activity_percentages,
                 "daily_activity_percentages(codes, start_minutes, end_minutes, valid_rows, n_activities, "
                 "bin_size_minutes)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  auto [codes_a, start_a, end_a, valid_a] = import_arrays<4>(a);
  const std::uint64_t n_activities = arg_u64(a[4], "n_activities");
  const std::uint64_t bin_size = arg_u64(a[5], "bin_size_minutes");
  std::vector<std::uint32_t> codes = owned<std::uint32_t>(as_u32_array(*codes_a, "codes"));
  std::vector<std::int64_t> starts = owned<std::int64_t>(as_i64_array(*start_a, "start_minutes"));
  std::vector<std::int64_t> ends = owned<std::int64_t>(as_i64_array(*end_a, "end_minutes"));
  // Arrow packs Booleans as bits, so the mask is expanded to one byte per row for the kernel.
  std::vector<std::uint8_t> valid = bool_bytes(as_bool_array(*valid_a, "valid_rows"));
  auto out = allow_threads(
      [&] { return trakelo::daily_activity_percentages(codes, starts, ends, valid, n_activities, bin_size); });
  return f64_results_into_arrow(unwrap(std::move(out)));
}

}  // namespace
}  // namespace trakelo::py
