/*
 * Counts distinct locations per group and builds per-group ranked location tallies, then flattens
 * those tallies into columns with a mean value per rank position. Each entry point first validates
 * lengths and ends through check_indexed or check_presorted. It then runs one worker per group
 * through parallel_map, with IndexedRows or PresortedRows choosing the rows and UsableRow or
 * EveryRow deciding which of them count. Locations are keyed by exact bit patterns in hash tables
 * sized by table_reserve. Ranked lists are gathered first, then location_frequency_from_locs
 * consumes them: it fills each group's slice and afterwards sums values by rank position in one
 * sequential pass.
 */
#include "measures/individual/locations.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>

#include "layout/group_rows.h"
#include "layout/validate.h"
#include "measures/individual/location_key.h"
#include "measures/individual/messages.h"
#include "utils/flat_lists.h"
#include "utils/helpers.h"
#include "utils/parallel.h"

namespace trakelo {

namespace {

// Checks run in a fixed order, so the first failing one picks the message: coordinate lengths,
// then indices and ends, then the mask. An empty mask always passes and means every row is valid.
Status check_indexed(std::span<const double> latitudes, std::span<const double> longitudes,
                     std::span<const std::size_t> indices, std::span<const std::size_t> ends,
                     std::span<const std::uint8_t> valid_rows) {
  if (latitudes.size() != longitudes.size()) return fail(msg::kLatLonLength);
  if (Status s = validate_indexed_ends(latitudes.size(), indices, ends); !s) return s;
  if (!valid_rows.empty() && valid_rows.size() != latitudes.size())
    return fail(msg::kCoordMaskLength);
  return Status::success();
}

// validate_coord_ends checks both coordinate lengths against ends. The location count passes an
// empty mask here, so for it only the ends are checked.
Status check_presorted(std::span<const double> latitudes, std::span<const double> longitudes,
                       std::span<const std::size_t> ends, std::span<const std::uint8_t> valid_rows) {
  if (Status s = validate_coord_ends(latitudes.size(), longitudes.size(), ends); !s) return s;
  if (!valid_rows.empty() && valid_rows.size() != latitudes.size())
    return fail(msg::kCoordMaskLength);
  return Status::success();
}

// Each group gets its own set and its count is the set's size. Example: rows (1.0, 2.0), (1.0,
// 2.0), (0.0, 5.0), (-0.0, 5.0) give 3, because 0.0 and -0.0 have different bits.
template <class Rows, class Keep>
std::vector<std::uint64_t> count_locations(const Rows& rows, std::span<const double> lat, std::span<const double> lon,
                                           Keep keep) {
  return parallel_map<std::uint64_t>(rows.groups(), [&](std::size_t g) -> std::uint64_t {
    const auto [b, e] = rows.positions(g);
    absl::flat_hash_set<LocationKey> seen;
    // e - b is the group's span of positions; table_reserve caps the reservation at 65536.
    seen.reserve(table_reserve(e - b));
    for_each_kept_row(rows, keep, g, [&](std::size_t r) { seen.insert(location_key(lat[r], lon[r])); });
    return seen.size();
  });
}

// Counts are tallied by exact key and turned back into doubles with bits_double, so the sign of
// zero and the NaN payload come out as they went in. Hash map iteration order is unspecified, so
// the sort is what makes the output deterministic.
template <class Rows, class Keep>
RankedLocations ranked_locations_of_group(const Rows& rows, std::size_t g, std::span<const double> lat,
                                          std::span<const double> lon, Keep keep) {
  const auto [b, e] = rows.positions(g);
  absl::flat_hash_map<LocationKey, std::uint64_t> tally;
  tally.reserve(table_reserve(e - b));
  for_each_kept_row(rows, keep, g, [&](std::size_t r) { ++tally[location_key(lat[r], lon[r])]; });
  RankedLocations out;
  out.reserve(tally.size());
  for (const auto& [k, c] : tally) out.push_back({bits_double(k.lat_bits), bits_double(k.lon_bits), c});
  sort_ranked_locations(out);
  return out;
}

// Always filters with UsableRow, so non-finite rows are dropped even in the presorted layout,
// unlike number_of_locations_from_ends_impl.
template <class Rows>
std::vector<RankedLocations> gather_ranked(const Rows& rows, std::span<const double> lat, std::span<const double> lon,
                                           std::span<const std::uint8_t> valid_rows) {
  const UsableRow keep{lat, lon, valid_rows};
  return parallel_map<RankedLocations>(rows.groups(),
                                       [&](std::size_t g) { return ranked_locations_of_group(rows, g, lat, lon, keep); });
}

}  // namespace

// UsableRow keeps rows that are set in the mask (or all rows when it is empty) and have both
// coordinates finite.
Result<std::vector<std::uint64_t>> number_of_locations_indexed_impl(std::span<const double> latitudes,
                                                                    std::span<const double> longitudes,
                                                                    std::span<const std::size_t> indices,
                                                                    std::span<const std::size_t> ends,
                                                                    std::span<const std::uint8_t> valid_rows) {
  if (Status s = check_indexed(latitudes, longitudes, indices, ends, valid_rows); !s) return fail(s.error());
  return count_locations(IndexedRows{indices, ends, latitudes.size()}, latitudes, longitudes,
                         UsableRow{latitudes, longitudes, valid_rows});
}

// EveryRow keeps NaN and infinite coordinates as locations; identical NaN bit patterns merge into
// one key.
Result<std::vector<std::uint64_t>> number_of_locations_from_ends_impl(std::span<const double> latitudes,
                                                                      std::span<const double> longitudes,
                                                                      std::span<const std::size_t> ends) {
  if (Status s = check_presorted(latitudes, longitudes, ends, {}); !s) return fail(s.error());
  return count_locations(PresortedRows{ends}, latitudes, longitudes, EveryRow{});
}

// Keys are distinct within a tally, so ranks_before is a strict total order and the instability of
// std::sort cannot change the result.
void sort_ranked_locations(RankedLocations& locations) {
  std::sort(locations.begin(), locations.end(), [](const LocationCount& a, const LocationCount& b) {
    return ranks_before(a.count, a.latitude, a.longitude, b.count, b.latitude, b.longitude);
  });
}

Result<std::vector<RankedLocations>> location_frequency_locs_for_indexed(std::span<const double> latitudes,
                                                                         std::span<const double> longitudes,
                                                                         std::span<const std::size_t> indices,
                                                                         std::span<const std::size_t> ends,
                                                                         std::span<const std::uint8_t> valid_rows) {
  if (Status s = check_indexed(latitudes, longitudes, indices, ends, valid_rows); !s) return fail(s.error());
  return gather_ranked(IndexedRows{indices, ends, latitudes.size()}, latitudes, longitudes, valid_rows);
}

Result<std::vector<RankedLocations>> location_frequency_locs_for_presorted(std::span<const double> latitudes,
                                                                           std::span<const double> longitudes,
                                                                           std::span<const std::size_t> ends,
                                                                           std::span<const std::uint8_t> valid_rows) {
  if (Status s = check_presorted(latitudes, longitudes, ends, valid_rows); !s) return fail(s.error());
  return gather_ranked(PresortedRows{ends}, latitudes, longitudes, valid_rows);
}

// The length of the longest list sets how many rank positions mean_by_rank gets.
LocationFrequencyColumns location_frequency_from_locs(std::vector<RankedLocations>&& lists, bool normalize) {
  std::size_t longest = 0;
  for (const auto& l : lists) longest = std::max(longest, l.size());
  LocationFrequencyColumns out;
  // The first lambda gives each group's length, the second sizes every output column to the total,
  // and the third writes group g starting at offset begin.
  const GroupSlices slices = size_then_fill(
      lists.size(), [&](std::size_t g) { return lists[g].size(); },
      [&](std::size_t total) { size_columns(total, out.latitudes, out.longitudes, out.values, out.user_index); },
      [&](std::size_t g, std::size_t begin, std::size_t) {
        RankedLocations& list = lists[g];
        // With normalize, each count is divided by the group's total. Example: counts 3 and 1 give
        // 0.75 and 0.25.
        std::uint64_t group_total = 0;
        for (const auto& c : list) group_total += c.count;
        std::size_t k = begin;
        for (const LocationCount& c : list) {
          const double count = static_cast<double>(c.count);
          out.latitudes[k] = c.latitude;
          out.longitudes[k] = c.longitude;
          // group_total is zero only for an empty list, and then the loop body never runs; the
          // guard keeps 0/0 out regardless.
          out.values[k] = !normalize ? count : (group_total == 0 ? 0.0 : count / static_cast<double>(group_total));
          out.user_index[k] = g;
          ++k;
        }
        // Swapping with an empty vector frees the list's storage once its entries have been copied
        // out, which the rvalue parameter allows.
        RankedLocations().swap(list);
      });
  // Writes each group's first and one-past-last offsets into starts and ends.
  slices.bounds_into(out.starts, out.ends);
  // Rank sums accumulate in group order, whatever the thread count.
  std::vector<double> rank_sum(longest, 0.0);
  std::vector<std::uint64_t> rank_groups(longest, 0);
  // j is the rank position within a group and k walks the group's slice. Example: groups with
  // values [3, 1] and [2] give rank_sum [5, 1] and rank_groups [2, 1].
  for (std::size_t g = 0; g < slices.groups(); ++g) {
    for (std::size_t k = slices.begin(g), j = 0; k < slices.end(g); ++k, ++j) {
      rank_sum[j] += out.values[k];
      rank_groups[j] += 1;
    }
  }
  out.mean_by_rank.resize(longest);
  // For every j below longest, the longest list has an entry at rank j, so rank_groups[j] is at
  // least 1 and the division is defined. Continuing the example, the result is [2.5, 1].
  for (std::size_t j = 0; j < longest; ++j) out.mean_by_rank[j] = rank_sum[j] / static_cast<double>(rank_groups[j]);
  return out;
}

}  // namespace trakelo
