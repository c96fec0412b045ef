// Expansion of staypoint intervals into the 5-minute instants they cover,
// and the run-length form that fills the gaps with hour-of-day anchors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace trakelo {

inline constexpr std::int64_t kSliceMs = 300000;
inline constexpr std::int64_t kMissingTimeMs = INT64_MIN;

struct ExpandedRow {
  std::int64_t slice_ms;
  std::uint64_t source_row;
};

// The slices of one user, in emission order: rows in the order listed, each
// row's new instants ascending; an instant already emitted for this user is
// skipped (the first listed row wins). Rows carrying the missing-time marker,
// reversed intervals and rows whose slice arithmetic would leave the 64-bit
// range give nothing. Indices must be below starts.size() == ends.size().
std::vector<ExpandedRow> expand_5min_for_user(std::span<const std::int64_t> starts,
                                              std::span<const std::int64_t> ends,
                                              std::span<const std::size_t> user_indices);

struct Expand5MinBatch {
  std::vector<std::uint64_t> user_range_idx;
  std::vector<std::int64_t> slice_ms;
  std::vector<std::uint64_t> source_row_idx;
};

// Every user range of `group_ends` over `indices` (a layout already accepted
// by validate_indexed_ends for starts.size() rows).
Expand5MinBatch expand_5min_trajectory_batch_indexed_impl(std::span<const std::int64_t> starts,
                                                          std::span<const std::int64_t> ends,
                                                          std::span<const std::size_t> indices,
                                                          std::span<const std::size_t> group_ends);

struct ImputedRun {
  std::int64_t run_start_ms;
  std::uint32_t location_code;
  std::uint32_t run_length;
};

// One user's run records in time order (see the binding's docstring).
std::vector<ImputedRun> expand_5min_with_imputation_for_user(std::span<const std::int64_t> starts,
                                                             std::span<const std::int64_t> ends,
                                                             std::span<const std::uint32_t> codes,
                                                             std::span<const std::size_t> user_indices);

struct ImputedRunBatch {
  std::vector<std::uint64_t> user_range_idx;
  std::vector<std::int64_t> run_start_ms;
  std::vector<std::uint32_t> location_code;
  std::vector<std::uint32_t> run_length;
};

// Both batches count their output before making it (MemoryError when it
// cannot be held): the columns must not change during the call.
ImputedRunBatch expand_5min_trajectory_with_imputation_batch_indexed_impl(std::span<const std::int64_t> starts,
                                                                          std::span<const std::int64_t> ends,
                                                                          std::span<const std::uint32_t> codes,
                                                                          std::span<const std::size_t> indices,
                                                                          std::span<const std::size_t> group_ends);

}  // namespace trakelo
