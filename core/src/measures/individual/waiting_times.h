// Waiting times: per user, the differences in seconds between consecutive
// records (later minus earlier, sign kept), flattened with group offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "utils/flat_lists.h"
#include "utils/result.h"

namespace trakelo {

// Presorted: every row of a range, nothing skipped (a NaN time gives NaN in
// the two differences that use it). Groups run on the worker pool.
Result<FlatGroupLists> waiting_times_impl(std::span<const double> times, std::span<const std::size_t> ends);
// Indexed: usable rows only (valid in the mask, when given, and a finite
// time); unusable rows are bridged over. Groups run on the worker pool.
Result<FlatGroupLists> waiting_times_indexed_impl(std::span<const double> times,
                                                   std::span<const std::size_t> indices,
                                                   std::span<const std::size_t> ends,
                                                   std::span<const std::uint8_t> valid_rows);

// The same values without offsets, computed serially on the calling thread.
Result<std::vector<double>> waiting_times_flat(std::span<const double> times, std::span<const std::size_t> ends);
Result<std::vector<double>> waiting_times_indexed_flat(std::span<const double> times,
                                                       std::span<const std::size_t> indices,
                                                       std::span<const std::size_t> ends,
                                                       std::span<const std::uint8_t> valid_rows);

}  // namespace trakelo
