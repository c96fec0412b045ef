/*
 * Groups timeline rows into trips, and trips into tours, in one forward pass over the rows, run by
 * run. For trips, a tripleg row opens a trip when none is open and later triplegs widen its time
 * span. An activity staypoint or a change of user closes the trip, and the last activity seen
 * becomes the next trip's origin. For tours, each trip with a known origin looks for the first
 * trip at or after it in the same run that arrives there, and the trips between them are copied
 * out. Both results store their ids flat, with one offset entry per trip or tour after a leading
 * 0.
 */
#include "hierarchy/trips.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstddef>

#include "hierarchy/messages.h"

namespace trakelo {

namespace {

// Runs up to this many trips search their closing trip by scanning; longer
// ones index the destinations first, so a long run without returns stays
// linear in its length.
constexpr std::size_t kScannedRunTrips = 64;

}  // namespace

Result<TripTimelineOutput> trips_from_timeline_impl(std::span<const std::uint32_t> uid_codes,
                                                    std::span<const std::uint8_t> kind_codes,
                                                    std::span<const std::uint8_t> activity,
                                                    std::span<const std::int64_t> staypoint_ids,
                                                    std::span<const std::int64_t> tripleg_ids,
                                                    std::span<const std::int64_t> started_at_us,
                                                    std::span<const std::int64_t> finished_at_us) {
  const std::size_t n = uid_codes.size();
  if (kind_codes.size() != n || activity.size() != n || staypoint_ids.size() != n || tripleg_ids.size() != n ||
      started_at_us.size() != n || finished_at_us.size() != n)
    return fail(msg::kTripTimelineLength);

  TripTimelineOutput out;
  out.offsets.push_back(0);
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // Triplegs of one trip are consecutive among the tripleg rows of a run (an
  // activity staypoint or a new run closes the open trip), so one forward
  // pass forms every trip; the activity that closes a trip is its destination.
  std::size_t open = kNone;
  std::int64_t previous_activity = kMissingId;
  // For example, activity staypoint 5, triplegs 10 and 11, then activity staypoint 6 give one trip
  // with origin 5, destination 6, tripleg_ids [10, 11] and offsets [0, 2].
  for (std::size_t i = 0; i < n; ++i) {
    // A new user closes any open trip without a destination and forgets the origin, so no trip
    // spans two runs.
    if (i > 0 && uid_codes[i] != uid_codes[i - 1]) {
      open = kNone;
      previous_activity = kMissingId;
    }
    const std::uint8_t kind = kind_codes[i];
    // Non-activity staypoints and rows of other kinds neither close nor open a trip, so the
    // triplegs on either side of them join one trip.
    if (kind == kStaypointRow && activity[i] != 0) {
      if (open != kNone) out.destination_staypoint_ids[open] = staypoint_ids[i];
      open = kNone;
      previous_activity = staypoint_ids[i];
    } else if (kind == kTriplegRow) {
      if (open == kNone) {
        open = out.uid_codes.size();
        // The first trip starts at the leading 0. Each later trip records where its triplegs
        // begin, and the closing entry is added after the loop.
        if (open > 0) out.offsets.push_back(out.tripleg_ids.size());
        out.uid_codes.push_back(uid_codes[i]);
        out.started_at_us.push_back(started_at_us[i]);
        out.finished_at_us.push_back(finished_at_us[i]);
        out.origin_staypoint_ids.push_back(previous_activity);
        out.destination_staypoint_ids.push_back(kMissingId);
      } else {
        // A trip spans the earliest start and the latest finish of its triplegs, whatever their
        // row order.
        out.started_at_us[open] = std::min(out.started_at_us[open], started_at_us[i]);
        out.finished_at_us[open] = std::max(out.finished_at_us[open], finished_at_us[i]);
      }
      out.tripleg_ids.push_back(tripleg_ids[i]);
    }
  }
  if (!out.uid_codes.empty()) out.offsets.push_back(out.tripleg_ids.size());
  return out;
}

Result<ToursOutput> tours_from_trips_impl(std::span<const std::uint32_t> uid_codes,
                                          std::span<const std::int64_t> trip_ids,
                                          std::span<const std::int64_t> started_at_us,
                                          std::span<const std::int64_t> finished_at_us,
                                          std::span<const std::int64_t> origin_location_ids,
                                          std::span<const std::int64_t> destination_location_ids) {
  const std::size_t n = uid_codes.size();
  if (trip_ids.size() != n || started_at_us.size() != n || finished_at_us.size() != n ||
      origin_location_ids.size() != n || destination_location_ids.size() != n)
    return fail(msg::kTourInputLength);

  ToursOutput out;
  out.offsets.push_back(0);
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> closing;  // long runs: first return at or after each trip
  absl::flat_hash_map<std::int64_t, std::size_t> next_arrival;

  std::size_t s = 0;
  while (s < n) {
    std::size_t e = s + 1;
    while (e < n && uid_codes[e] == uid_codes[s]) ++e;
    // Short runs scan for the closing trip. Longer runs build a map first, so each lookup takes
    // constant time.
    const bool scanned = e - s <= kScannedRunTrips;
    if (!scanned) {
      closing.resize(e - s);
      next_arrival.clear();
      // The walk goes backwards and stores each trip's destination before looking up its origin.
      // So closing[k-s] is the smallest j >= k whose destination equals origin k, including k
      // itself, the same result the scan below gives.
      for (std::size_t k = e; k-- > s;) {
        next_arrival[destination_location_ids[k]] = k;
        auto it = next_arrival.find(origin_location_ids[k]);
        closing[k - s] = it == next_arrival.end() ? kNone : it->second;
      }
    }
    std::size_t k = s;
    while (k < e) {
      const std::int64_t anchor = origin_location_ids[k];
      // A trip with a missing origin cannot anchor a tour. Skipping it also keeps missing
      // destinations from ever closing a tour.
      if (anchor == kMissingId) {
        ++k;
        continue;
      }
      std::size_t m = kNone;
      if (scanned) {
        for (std::size_t j = k; j < e; ++j)
          if (destination_location_ids[j] == anchor) {
            m = j;
            break;
          }
      } else {
        m = closing[k - s];
      }
      // When nothing in the run returns to this origin, this trip starts no tour and the next trip
      // is tried.
      if (m == kNone) {
        ++k;
        continue;
      }
      // For example, origins A, B, C and destinations B, C, A give one tour anchored at A. It
      // covers trips 0 to 2, from trip 0's start to trip 2's finish.
      out.uid_codes.push_back(uid_codes[k]);
      out.started_at_us.push_back(started_at_us[k]);
      out.finished_at_us.push_back(finished_at_us[m]);
      out.anchor_location_ids.push_back(anchor);
      out.trip_ids.insert(out.trip_ids.end(), trip_ids.begin() + static_cast<std::ptrdiff_t>(k),
                          trip_ids.begin() + static_cast<std::ptrdiff_t>(m + 1));
      out.offsets.push_back(out.trip_ids.size());
      // Trips inside a tour never start another tour. A trip that returns to its own origin (k ==
      // m) forms a one-trip tour.
      k = m + 1;
    }
    s = e;
  }
  return out;
}

}  // namespace trakelo
