/*
 * Builds recency-ordered location lists per group and flattens recency or frequency lists into
 * rank columns. gather_recency walks each group's usable rows backwards with a set of seen keys,
 * so each distinct location appears once, ordered from the most recent visit to the oldest. The
 * entry points validate lengths, ends and the mask before gathering. recency_rank_from_locs and
 * frequency_rank_from_locs share flatten_ranks, which numbers entries from 1 within each group.
 */
#include "measures/individual/ranks.h"

#include <absl/container/flat_hash_set.h>

#include "layout/group_rows.h"
#include "layout/validate.h"
#include "measures/individual/location_key.h"
#include "measures/individual/messages.h"
#include "utils/flat_lists.h"
#include "utils/helpers.h"
#include "utils/parallel.h"

namespace trakelo {

namespace {

template <class Rows>
std::vector<RecencyList> gather_recency(const Rows& rows, std::span<const double> lat, std::span<const double> lon,
                                        std::span<const std::uint8_t> valid_rows) {
  const UsableRow keep{lat, lon, valid_rows};
  return parallel_map<RecencyList>(rows.groups(), [&](std::size_t g) {
    const auto [b, e] = rows.positions(g);
    absl::flat_hash_set<LocationKey> seen;
    seen.reserve(table_reserve(e - b));
    RecencyList list;
    // Walking backwards, the first sighting of a location is its latest visit.
    for_each_kept_row(
        rows, keep, g,
        [&](std::size_t r) {
          // insert reports true only for a new key, and the list keeps the original doubles.
          // Example: rows A, B, A walked backwards as A, B, A give [A, B], so A gets rank 1 and B
          // rank 2.
          if (seen.insert(location_key(lat[r], lon[r])).second) list.emplace_back(lat[r], lon[r]);
        },
        /*reverse=*/true);
    return list;
  });
}

// An empty mask passes and means every row is valid.
Status check_mask(std::span<const double> latitudes, std::span<const std::uint8_t> valid_rows) {
  if (!valid_rows.empty() && valid_rows.size() != latitudes.size())
    return fail(msg::kCoordMaskLength);
  return Status::success();
}

// entry extracts the (latitude, longitude) pair from each item, and j, the item's position within
// its group, becomes the 1-based rank.
template <class Item, class Entry>
RankColumns flatten_ranks(std::vector<std::vector<Item>>&& lists, Entry entry) {
  RankColumns out;
  flatten_group_buffers(
      lists, [&](std::size_t total) { size_columns(total, out.latitudes, out.longitudes, out.ranks, out.user_index); },
      [&](std::size_t k, std::size_t g, std::size_t j, const Item& item) {
        const auto [lat, lon] = entry(item);
        out.latitudes[k] = lat;
        out.longitudes[k] = lon;
        out.ranks[k] = j + 1;
        out.user_index[k] = g;
      });
  return out;
}

}  // namespace

Result<std::vector<RecencyList>> recency_rank_locs_for_indexed(std::span<const double> latitudes,
                                                               std::span<const double> longitudes,
                                                               std::span<const std::size_t> indices,
                                                               std::span<const std::size_t> ends,
                                                               std::span<const std::uint8_t> valid_rows) {
  // The checks run in order: coordinate lengths, then indices and ends, then the mask.
  if (latitudes.size() != longitudes.size()) return fail(msg::kLatLonLength);
  if (Status s = validate_indexed_ends(latitudes.size(), indices, ends); !s) return fail(s.error());
  if (Status s = check_mask(latitudes, valid_rows); !s) return fail(s.error());
  return gather_recency(IndexedRows{indices, ends, latitudes.size()}, latitudes, longitudes, valid_rows);
}

Result<std::vector<RecencyList>> recency_rank_locs_for_presorted(std::span<const double> latitudes,
                                                                 std::span<const double> longitudes,
                                                                 std::span<const std::size_t> ends,
                                                                 std::span<const std::uint8_t> valid_rows) {
  // validate_coord_ends checks both coordinate lengths against ends in one step.
  if (Status s = validate_coord_ends(latitudes.size(), longitudes.size(), ends); !s) return fail(s.error());
  if (Status s = check_mask(latitudes, valid_rows); !s) return fail(s.error());
  return gather_recency(PresortedRows{ends}, latitudes, longitudes, valid_rows);
}

RankColumns recency_rank_from_locs(std::vector<RecencyList>&& lists) {
  return flatten_ranks(std::move(lists), [](const std::pair<double, double>& p) { return p; });
}

// Lists kept in the order of sort_ranked_locations give rank 1 to the location with the highest
// count.
RankColumns frequency_rank_from_locs(std::vector<RankedLocations>&& lists) {
  return flatten_ranks(std::move(lists),
                       [](const LocationCount& c) { return std::pair<double, double>(c.latitude, c.longitude); });
}

}  // namespace trakelo
