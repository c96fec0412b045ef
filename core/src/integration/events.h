// Matching trajectory points with the nearest reference event (great-circle
// distance) among the events whose time lies in a closed window around the
// point's time.
#pragma once

#include <cstdint>
#include <span>

#include "utils/result.h"
#include "utils/uninit_vector.h"

namespace trakelo {

// One entry per query: the matched event's reported index (-1 for none) and
// the distance in metres (+infinity for none).
struct EventMatches {
  UninitVector<std::int64_t> matches;
  UninitVector<double> distances_m;
};

// Reference events come sorted by `ref_time_sorted_ms` (ascending, not
// checked); `ref_original_index` is what a match reports. The window
// [t - window_ms, t + window_ms] saturates at the Int64 range; a negative
// window matches nothing. Equal distances go to the earlier sorted event and
// a NaN distance never matches. Queries run on the pool.
Result<EventMatches> nearest_event_within_window(std::span<const double> query_lat,
                                                 std::span<const double> query_lng,
                                                 std::span<const std::int64_t> query_time_ms,
                                                 std::span<const double> ref_lat, std::span<const double> ref_lng,
                                                 std::span<const std::int64_t> ref_time_sorted_ms,
                                                 std::span<const std::int64_t> ref_original_index,
                                                 std::int64_t window_ms);

}  // namespace trakelo
