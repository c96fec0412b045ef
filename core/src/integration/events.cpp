#include "integration/events.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "integration/messages.h"
#include "utils/haversine.h"
#include "utils/parallel.h"

namespace trakelo {

namespace {

constexpr std::size_t kQueryGrain = 1024;

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

Result<EventMatches> nearest_event_within_window(std::span<const double> query_lat,
                                                 std::span<const double> query_lng,
                                                 std::span<const std::int64_t> query_time_ms,
                                                 std::span<const double> ref_lat, std::span<const double> ref_lng,
                                                 std::span<const std::int64_t> ref_time_sorted_ms,
                                                 std::span<const std::int64_t> ref_original_index,
                                                 std::int64_t window_ms) {
  const std::size_t nq = query_lat.size();
  if (query_lng.size() != nq || query_time_ms.size() != nq) return fail(msg::kEventQueryLength);
  const std::size_t nr = ref_time_sorted_ms.size();
  if (ref_lat.size() != nr || ref_lng.size() != nr || ref_original_index.size() != nr)
    return fail(msg::kEventReferenceLength);

  EventMatches out{uninit_vector<std::int64_t>(nq), uninit_vector<double>(nq)};
  constexpr double kNoDistance = std::numeric_limits<double>::infinity();
  parallel_ranges(nq, kQueryGrain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      std::int64_t match = -1;
      double best = kNoDistance;
      if (window_ms >= 0 && nr > 0) {
        const std::int64_t t = query_time_ms[i];
        const auto lo = std::lower_bound(ref_time_sorted_ms.begin(), ref_time_sorted_ms.end(),
                                         saturating_sub(t, window_ms));
        const auto hi = std::upper_bound(lo, ref_time_sorted_ms.end(), saturating_add(t, window_ms));
        const double lat = query_lat[i];
        const double lng = query_lng[i];
        for (auto j = static_cast<std::size_t>(lo - ref_time_sorted_ms.begin()),
                  stop = static_cast<std::size_t>(hi - ref_time_sorted_ms.begin());
             j < stop; ++j) {
          const double d = haversine_km(lat, lng, ref_lat[j], ref_lng[j]) * 1000.0;
          if (d < best) {
            best = d;
            match = ref_original_index[j];
          }
        }
      }
      out.matches[i] = match;
      out.distances_m[i] = best;
    }
  });
  return out;
}

}  // namespace trakelo
