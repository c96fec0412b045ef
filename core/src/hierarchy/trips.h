// Trips from users' activity timelines and tours from their trips. Both walk
// the rows once in the caller's order; a run is a maximal stretch of
// consecutive rows with one user code, and nothing ever spans two runs.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "utils/result.h"

namespace trakelo {

// A missing staypoint or location: an ordinary value in the results.
inline constexpr std::int64_t kMissingId = std::numeric_limits<std::int64_t>::min();

// Timeline row kinds; any other code is a row that belongs to no trip.
inline constexpr std::uint8_t kStaypointRow = 0;
inline constexpr std::uint8_t kTriplegRow = 1;

// One entry per trip in the order the trips were opened (the row order of
// each trip's first tripleg); trip t owns tripleg_ids[offsets[t], offsets[t+1]).
struct TripTimelineOutput {
  std::vector<std::uint32_t> uid_codes;
  std::vector<std::int64_t> started_at_us;
  std::vector<std::int64_t> finished_at_us;
  std::vector<std::int64_t> origin_staypoint_ids;
  std::vector<std::int64_t> destination_staypoint_ids;
  std::vector<std::uint64_t> offsets;
  std::vector<std::int64_t> tripleg_ids;
};

// A trip is the triplegs of one run between two consecutive activity
// staypoints (kind 0 with the activity flag set); `activity` holds one byte
// (0 or 1) per row.
Result<TripTimelineOutput> trips_from_timeline_impl(std::span<const std::uint32_t> uid_codes,
                                                    std::span<const std::uint8_t> kind_codes,
                                                    std::span<const std::uint8_t> activity,
                                                    std::span<const std::int64_t> staypoint_ids,
                                                    std::span<const std::int64_t> tripleg_ids,
                                                    std::span<const std::int64_t> started_at_us,
                                                    std::span<const std::int64_t> finished_at_us);

// One entry per tour in row order of its first trip; tour t owns
// trip_ids[offsets[t], offsets[t+1]).
struct ToursOutput {
  std::vector<std::uint32_t> uid_codes;
  std::vector<std::int64_t> started_at_us;
  std::vector<std::int64_t> finished_at_us;
  std::vector<std::int64_t> anchor_location_ids;
  std::vector<std::uint64_t> offsets;
  std::vector<std::int64_t> trip_ids;
};

// A tour leaves a location with a trip k and ends with the first trip m >= k
// of the same run that returns there; the next tour is looked for after m.
Result<ToursOutput> tours_from_trips_impl(std::span<const std::uint32_t> uid_codes,
                                          std::span<const std::int64_t> trip_ids,
                                          std::span<const std::int64_t> started_at_us,
                                          std::span<const std::int64_t> finished_at_us,
                                          std::span<const std::int64_t> origin_location_ids,
                                          std::span<const std::int64_t> destination_location_ids);

}  // namespace trakelo
