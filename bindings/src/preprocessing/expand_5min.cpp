// The 5-minute expansion of staypoint intervals, plain and with imputation.
#include "preprocessing/expand_5min.h"

#include <array>

#include "layout/trajectory_args.h"
#include "layout/validate.h"
#include "preprocessing/py_messages.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/numpy_bridge.h"
#include "utils/py_helpers.h"

namespace trakelo::py {
namespace {

// The (start_timestamps_ms, end_timestamps_ms[, location_codes],
// sorted_indices, ends) arguments, converted and checked in that order; the
// arrays stay alive with the views.
template <bool Codes>
struct StaypointArgs {
  // The imported arrays, five when location codes are present and four otherwise. The spans below
  // point into their buffers.
  std::array<Array, Codes ? 5 : 4> arrays;
  // Start and end times in milliseconds, one per input row.
  std::span<const std::int64_t> starts, ends_ms;
  std::span<const std::uint32_t> codes;
  // Converted copies of the sorted row indices and of the range ends.
  std::vector<std::size_t> indices, ends;

  // Private copies, taken with the lock released: the output is counted
  // before it is made, and both passes must see the same values.
  template <class T>
  static std::vector<T> own(std::span<const T> v) {
    // Copies the viewed values into a vector the caller owns.
    return {v.begin(), v.end()};
  }
};

// Argument positions depend on Codes. With codes they are start 0, end 1, codes 2, indices 3, ends
// 4; without codes, indices sit at 2 and ends at 3. That is why indices and ends are taken at K-2
// and K-1.
template <bool Codes, int N>
StaypointArgs<Codes> staypoint_args(const Args<N>& a) {
  constexpr int K = Codes ? 5 : 4;
  // The imported arrays initialise the first member. The other members are filled below.
  StaypointArgs<Codes> in{import_arrays<K>(a)};
  in.starts = values_of<std::int64_t>(as_i64_array(*in.arrays[0], "start_timestamps_ms"));
  in.ends_ms = values_of<std::int64_t>(as_i64_array(*in.arrays[1], "end_timestamps_ms"));
  if constexpr (Codes) in.codes = values_of<std::uint32_t>(as_u32_array(*in.arrays[2], "location_codes"));
  if (in.starts.size() != in.ends_ms.size())
    raise_value_error(msg::kStartEndLengths);
  // Codes is a compile-time constant. Without codes the condition is false, so the empty codes
  // span is never compared.
  if (Codes && in.codes.size() != in.starts.size())
    raise_value_error(msg::kLocationCodesLength);
  in.indices = as_slice(*in.arrays[K - 2]);
  in.ends = as_slice(*in.arrays[K - 1]);
  // The indices and ends are checked against the number of rows, taken from the start column.
  validate_indexed_ends(in.starts.size(), in.indices, in.ends);
  return in;
}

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
  const auto in = staypoint_args<false>(bind(args, nargs, kwnames));
  Expand5MinBatch r = allow_threads([&] {
    // The copies are made inside the lambda, with the lock released. The indices and ends were
    // already converted into vectors.
    return expand_5min_trajectory_batch_indexed_impl(in.own(in.starts), in.own(in.ends_ms), in.indices, in.ends);
  });
  // Returns (user_range_idx, slice_ms, source_row_idx). The first and last are NumPy arrays,
  // slice_ms an Arrow int64 array.
  return tuple_of(Ref(numpy_from_vector(std::move(r.user_range_idx))),
                  Ref(i64_results_into_arrow(std::move(r.slice_ms))),
                  Ref(numpy_from_vector(std::move(r.source_row_idx))));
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
  const auto in = staypoint_args<true>(bind(args, nargs, kwnames));
  ImputedRunBatch r = allow_threads([&] {
    // Starts, ends and codes are copied with the lock released. The kernel reads only the copies
    // and the converted indices and ends.
    return expand_5min_trajectory_with_imputation_batch_indexed_impl(in.own(in.starts), in.own(in.ends_ms),
                                                                     in.own(in.codes), in.indices, in.ends);
  });
  // Returns (user_range_idx, run_start_ms, location_code, run_length): a NumPy array, then Arrow
  // int64, uint32 and uint32.
  return tuple_of(Ref(numpy_from_vector(std::move(r.user_range_idx))),
                  Ref(i64_results_into_arrow(std::move(r.run_start_ms))),
                  Ref(u32_results_into_arrow(std::move(r.location_code))),
                  Ref(u32_results_into_arrow(std::move(r.run_length))));
}

}  // namespace
}  // namespace trakelo::py
