#include "integration/events.h"

#include <oneapi/tbb/parallel_sort.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

#include "integration/messages.h"
#include "utils/haversine.h"
#include "utils/parallel.h"

namespace trakelo {

namespace {

constexpr std::size_t kQueryGrain = 1024;
// Every kSampleStride-th reference time is copied into a small table that
// stays in cache, so a query's search touches the full column only inside
// one stride instead of at every level of a binary search.
constexpr std::size_t kSampleStride = 64;
// Candidates measured per call of the vectorised distance routine.
constexpr std::size_t kDistanceBatch = 64;

// First position whose time is >= value, through the sampled table.
std::size_t first_at_or_after(std::span<const std::int64_t> times, std::span<const std::int64_t> samples,
                              std::int64_t value) {
  const auto j = static_cast<std::size_t>(std::lower_bound(samples.begin(), samples.end(), value) - samples.begin());
  if (j == 0) return 0;
  const std::size_t begin = (j - 1) * kSampleStride + 1;
  const std::size_t end = std::min(times.size(), j * kSampleStride);
  return static_cast<std::size_t>(std::lower_bound(times.begin() + static_cast<std::ptrdiff_t>(begin),
                                                   times.begin() + static_cast<std::ptrdiff_t>(end), value) -
                                  times.begin());
}

// First position at or after `from` whose time is > value: gallops from
// `from`, since a window usually holds few events.
std::size_t first_after(std::span<const std::int64_t> times, std::size_t from, std::int64_t value) {
  std::size_t lo = from, step = 1;
  std::size_t hi = from;
  while (hi < times.size() && times[hi] <= value) {
    lo = hi + 1;
    hi = from + step;
    step *= 2;
  }
  hi = std::min(hi, times.size());
  return static_cast<std::size_t>(std::upper_bound(times.begin() + static_cast<std::ptrdiff_t>(lo),
                                                   times.begin() + static_cast<std::ptrdiff_t>(hi), value) -
                                  times.begin());
}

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

// A query copied once (time, row and position): queries are answered in
// time order so that neighbouring queries read neighbouring events.
struct TimedQuery {
  std::int64_t time;
  std::size_t row;
  double lat;
  double lng;
  bool operator<(const TimedQuery& o) const { return time < o.time || (time == o.time && row < o.row); }
};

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
  if (window_ms < 0 || nr == 0) {  // no query has a candidate
    std::fill(out.matches.begin(), out.matches.end(), -1);
    std::fill(out.distances_m.begin(), out.distances_m.end(), kNoDistance);
    return out;
  }

  std::vector<std::int64_t> samples(ceil_div(nr, kSampleStride));
  for (std::size_t j = 0; j < samples.size(); ++j) samples[j] = ref_time_sorted_ms[j * kSampleStride];

  UninitVector<TimedQuery> order = uninit_vector<TimedQuery>(nq);
  parallel_ranges(nq, kQueryGrain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) order[i] = {query_time_ms[i], i, query_lat[i], query_lng[i]};
  });
  // The keys are unique, so the order (and with it nothing but the memory
  // access pattern) is the same on any number of threads.
  oneapi::tbb::parallel_sort(order.begin(), order.end());

  parallel_ranges(nq, kQueryGrain, [&](std::size_t begin, std::size_t end) {
    double km[kDistanceBatch];
    for (std::size_t p = begin; p < end; ++p) {
      const std::size_t i = order[p].row;
      std::int64_t match = -1;
      double best = kNoDistance;
      const std::int64_t t = order[p].time;
      const std::size_t first = first_at_or_after(ref_time_sorted_ms, samples, saturating_sub(t, window_ms));
      const std::size_t stop = first_after(ref_time_sorted_ms, first, saturating_add(t, window_ms));
      for (std::size_t b = first; b < stop; b += kDistanceBatch) {
        const std::size_t m = std::min(kDistanceBatch, stop - b);
        haversine_from_point_into_km(order[p].lat, order[p].lng, ref_lat.subspan(b, m), ref_lng.subspan(b, m),
                                     std::span<double>(km, m));
        for (std::size_t j = 0; j < m; ++j) {
          const double d = km[j] * 1000.0;
          if (d < best) {  // strict: equal distances keep the earlier event; NaN never wins
            best = d;
            match = ref_original_index[b + j];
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
