/*
 * Finds each group's home as its most tallied exact location, preferring night rows. It handles
 * indexed groups, filtered by mask and finiteness, and presorted ranges, where every row counts.
 * Both entry points validate lengths and layout first. Then homes runs best_location on every
 * group in parallel and writes the winning coordinates into per-group slots.
 */
#include "measures/individual/home_location.h"

#include <absl/container/flat_hash_map.h>

#include <cmath>
#include <limits>
#include <utility>

#include "layout/group_rows.h"
#include "layout/validate.h"
#include "measures/individual/location_key.h"
#include "measures/individual/messages.h"
#include "utils/helpers.h"
#include "utils/parallel.h"

namespace trakelo {

namespace {


template <class Rows, class Keep>
std::pair<double, double> best_location(const Rows& rows, std::size_t g, std::span<const double> lat,
                                        std::span<const double> lon, std::span<const double> hours, Keep keep,
                                        NightWindow night) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Night rows count when there are any; otherwise every kept row does.
  const bool any_night = any_kept_row(rows, keep, g, [&](std::size_t r) { return night.contains(hours[r]); });
  // With no night rows, the fallback needs at least one kept row; a group with neither has no
  // candidate and gets a NaN pair.
  if (!any_night && !any_kept_row(rows, keep, g, [](std::size_t) { return true; })) return {kNaN, kNaN};
  absl::flat_hash_map<LocationKey, std::uint64_t> tally;
  for_each_kept_row(rows, keep, g, [&](std::size_t r) {
    // Example: with a window from 22 to 6 and hours 23, 1 and 14, only the rows at 23 and 1 are
    // tallied; with hours 12 and 14 only, both rows are tallied.
    if (!any_night || night.contains(hours[r])) ++tally[location_key(lat[r], lon[r])];
  });
  // The winner depends on counts and coordinates only, never on the table's order.
  double best_lat = kNaN, best_lon = kNaN;
  std::uint64_t best_count = 0;
  for (const auto& [k, c] : tally) {
    const double a = bits_double(k.lat_bits), o = bits_double(k.lon_bits);
    // best_count == 0 holds only before the first entry, which is always taken. The tally cannot
    // be empty here, because a candidate row was found above.
    if (best_count == 0 || ranks_before(c, a, o, best_count, best_lat, best_lon)) {
      best_lat = a;
      best_lon = o;
      best_count = c;
    }
  }
  return {best_lat, best_lon};
}

template <class Rows, class Keep>
HomeLocations homes(const Rows& rows, std::span<const double> lat, std::span<const double> lon,
                    std::span<const double> hours, Keep keep, NightWindow night) {
  const std::size_t groups = rows.groups();
  HomeLocations out;
  out.latitudes.resize(groups);
  out.longitudes.resize(groups);
  // Each group writes only its own index in both output vectors, so the parallel writes never
  // overlap.
  parallel_each(groups, [&](std::size_t g) {
    const auto [a, o] = best_location(rows, g, lat, lon, hours, keep, night);
    out.latitudes[g] = a;
    out.longitudes[g] = o;
  });
  return out;
}

}  // namespace

Result<HomeLocations> home_location_indexed_impl(std::span<const double> latitudes, std::span<const double> longitudes,
                                                 std::span<const double> hours, std::span<const std::size_t> indices,
                                                 std::span<const std::size_t> ends,
                                                 std::span<const std::uint8_t> valid_rows, NightWindow night) {
  if (latitudes.size() != longitudes.size()) return fail(msg::kLatLonLength);
  if (Status s = validate_indexed_ends(latitudes.size(), indices, ends); !s) return fail(s.error());
  // Hours are checked after the layout, so a bad index column is reported before a hour column of
  // the wrong length.
  if (hours.size() != latitudes.size()) return fail(msg::kHoursLength);
  if (!valid_rows.empty() && valid_rows.size() != latitudes.size())
    return fail(msg::kCoordMaskLength);
  const UsableRow keep{latitudes, longitudes, valid_rows, hours};
  return homes(IndexedRows{indices, ends, latitudes.size()}, latitudes, longitudes, hours, keep, night);
}

Result<HomeLocations> home_location_from_ends_impl(std::span<const double> latitudes,
                                                   std::span<const double> longitudes, std::span<const double> hours,
                                                   std::span<const std::size_t> ends, NightWindow night) {
  // Presorted groups take every row of their range, with no mask or finiteness filter.
  if (Status s = validate_coord_ends(latitudes.size(), longitudes.size(), ends); !s) return fail(s.error());
  if (hours.size() != latitudes.size()) return fail(msg::kHoursLength);
  return homes(PresortedRows{ends}, latitudes, longitudes, hours, EveryRow{}, night);
}

}  // namespace trakelo
