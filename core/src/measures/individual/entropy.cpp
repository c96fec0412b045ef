/*
 * Computes each group's Shannon entropy in bits over the locations of its usable rows, optionally
 * divided by log2 of the number of distinct locations. Groups are evaluated in parallel after the
 * lengths and the indexed layout are checked.
 */
#include "measures/individual/entropy.h"

#include <absl/container/flat_hash_map.h>

#include <cmath>

#include "layout/group_rows.h"
#include "layout/validate.h"
#include "measures/individual/location_key.h"
#include "measures/individual/messages.h"
#include "utils/helpers.h"
#include "utils/parallel.h"

namespace trakelo {

Result<std::vector<double>> uncorrelated_entropy_indexed_impl(std::span<const double> latitudes,
                                                              std::span<const double> longitudes,
                                                              std::span<const std::uint8_t> valid_rows,
                                                              std::span<const std::size_t> indices,
                                                              std::span<const std::size_t> ends, bool normalize) {
  if (latitudes.size() != longitudes.size()) return fail(msg::kLatLonLength);
  if (Status s = validate_indexed_ends(latitudes.size(), indices, ends); !s) return fail(s.error());
  if (!valid_rows.empty() && valid_rows.size() != latitudes.size())
    return fail(msg::kCoordMaskLength);
  const IndexedRows rows{indices, ends, latitudes.size()};
  const UsableRow keep{latitudes, longitudes, valid_rows};
  return parallel_map<double>(rows.groups(), [&](std::size_t g) {
    const auto [b, e] = rows.positions(g);
    // Locations numbered by first appearance, so the terms are added in an
    // order fixed by the data rather than by the table's layout.
    absl::flat_hash_map<LocationKey, std::size_t> slot;
    // Reserves for the group's full position count, an upper bound on its distinct locations.
    slot.reserve(table_reserve(e - b));
    std::vector<std::uint64_t> counts;
    for_each_kept_row(rows, keep, g, [&](std::size_t r) {
      // location_key maps a latitude/longitude pair to a key, so rows with equal keys count as one
      // location.
      auto [it, inserted] = slot.try_emplace(location_key(latitudes[r], longitudes[r]), counts.size());
      if (inserted)
        counts.push_back(1);
      else
        ++counts[it->second];
    });
    const std::size_t k = counts.size();
    // A group with no usable row gives 0.0.
    if (k == 0) return 0.0;
    std::uint64_t total = 0;
    for (std::uint64_t c : counts) total += c;
    const double n = static_cast<double>(total);
    double h = 0.0;
    for (std::uint64_t c : counts) {
      const double p = static_cast<double>(c) / n;
      h -= p * std::log2(p);
    }
    if (!normalize) return h;
    // Example: counts 2, 1, 1 give h = 1.5 bits, normalised to 1.5 / log2(3) ≈ 0.946; a single
    // location gives 0.0 either way.
    return k == 1 ? 0.0 : h / std::log2(static_cast<double>(k));
  });
}

}  // namespace trakelo
