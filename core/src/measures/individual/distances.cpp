/*
 * Computes per-group kilometre distances for two row layouts. Indexed functions check lengths and
 * the indexed layout, then walk each group's usable rows through PointJumps. Presorted and range
 * functions validate ends or ranges and use VectorJumps over every row. TotalOf and MaximumOf
 * reduce one group's jumps, and per_group or map_groups runs them over all groups with a
 * GroupScratch each. The from-point functions instead take the largest distance from a per-group
 * reference point over the group's kept points.
 */
#include "measures/individual/distances.h"

#include <cmath>
#include <limits>

#include "layout/group_rows.h"
#include "layout/validate.h"
#include "measures/individual/jumps.h"
#include "measures/individual/messages.h"
#include "utils/haversine.h"
#include "utils/parallel.h"

namespace trakelo {

namespace {

// Sum of a group's jumps in point order; 0.0 without a jump (the sum starts
// at -0.0 so that zero-length jumps still give +0.0).
struct TotalOf {
  // Jumps is called with the group, its scratch and a callback that receives each jump distance in
  // order.
  template <class Jumps>
  double operator()(const Jumps& jumps, std::size_t g, GroupScratch& scratch) const {
    double sum = -0.0;
    bool any = false;
    jumps(g, scratch, [&](double d) {
      sum += d;
      any = true;
    });
    return any ? sum : 0.0;
  }
};

// Largest jump, NaN jumps ignored (0.0 if all are NaN); NaN without a jump.
struct MaximumOf {
  template <class Jumps>
  double operator()(const Jumps& jumps, std::size_t g, GroupScratch& scratch) const {
    double m = 0.0;
    bool any = false;
    jumps(g, scratch, [&](double d) {
      // std::fmax returns the other argument when one is NaN, so a NaN jump leaves m unchanged and
      // m never becomes NaN.
      m = std::fmax(m, d);
      any = true;
    });
    return any ? m : std::numeric_limits<double>::quiet_NaN();
  }
};

template <class Jumps, class Reduce>
std::vector<double> per_group(const Jumps& jumps, Reduce reduce) {
  // map_groups collects one result per group in group order; reduce sees the whole jumps object
  // and selects its group by g.
  return map_groups<double>(jumps.groups(), [&](std::size_t g, GroupScratch& s) { return reduce(jumps, g, s); });
}

// Checks run in a fixed order, so the first failing one names the error: lat/lon lengths, then
// indices and ends, then the mask, which may be empty to treat every row as valid.
Status check_indexed(std::span<const double> latitudes, std::span<const double> longitudes,
                     std::span<const std::size_t> indices, std::span<const std::size_t> ends,
                     std::span<const std::uint8_t> valid_rows) {
  if (latitudes.size() != longitudes.size()) return fail(msg::kLatLonLength);
  Status s = validate_indexed_ends(latitudes.size(), indices, ends);
  if (!s) return s;
  if (!valid_rows.empty() && valid_rows.size() != latitudes.size()) return fail(msg::kCoordMaskLength);
  return Status::success();
}

// UsableRow keeps rows valid in the mask with finite coordinates, and latitudes.size() bounds the
// indices.
PointJumps<IndexedRows, UsableRow> indexed_jumps(std::span<const double> latitudes, std::span<const double> longitudes,
                                             std::span<const std::size_t> indices,
                                             std::span<const std::size_t> ends,
                                             std::span<const std::uint8_t> valid_rows) {
  return {IndexedRows{indices, ends, latitudes.size()}, UsableRow{latitudes, longitudes, valid_rows}, latitudes,
          longitudes};
}

// The indexed layout checked, then reduce(jumps, g, scratch) for every group.
template <class Reduce>
Result<std::vector<double>> indexed_per_group(std::span<const double> latitudes, std::span<const double> longitudes,
                                              std::span<const std::size_t> indices,
                                              std::span<const std::size_t> ends,
                                              std::span<const std::uint8_t> valid_rows, Reduce reduce) {
  Status s = check_indexed(latitudes, longitudes, indices, ends, valid_rows);
  if (!s) return fail(s.error());
  // Nothing is computed when validation fails; the failing Status's error is passed up unchanged.
  return per_group(indexed_jumps(latitudes, longitudes, indices, ends, valid_rows), reduce);
}

// Largest distance from the group's point to its kept points.
template <class Layout>
double max_from_point(const Layout& layout, const ValidRow& keep, std::span<const double> latitudes,
                      std::span<const double> longitudes, double home_lat, double home_lon, std::size_t g,
                      GroupScratch& scratch) {
  // The group's kept coordinates are gathered into scratch.points before measuring.
  const PointsView v = kept_points(layout, keep, latitudes, longitudes, g, scratch.points);
  // Starting at 0.0 gives 0.0 for a group with no kept point, and fmax drops NaN distances.
  double m = 0.0;
  for (std::size_t i = 0; i < v.size(); ++i) m = std::fmax(m, haversine_km(home_lat, home_lon, v.lat[i], v.lon[i]));
  return m;
}

}  // namespace

Result<std::vector<double>> total_distance_indexed_impl(std::span<const double> latitudes,
                                                        std::span<const double> longitudes,
                                                        std::span<const std::size_t> indices,
                                                        std::span<const std::size_t> ends,
                                                        std::span<const std::uint8_t> valid_rows) {
  // TotalOf gives 0.0 to groups with fewer than two usable rows.
  return indexed_per_group(latitudes, longitudes, indices, ends, valid_rows, TotalOf{});
}

Result<std::vector<double>> maximum_distance_indexed_impl(std::span<const double> latitudes,
                                                          std::span<const double> longitudes,
                                                          std::span<const std::size_t> indices,
                                                          std::span<const std::size_t> ends,
                                                          std::span<const std::uint8_t> valid_rows) {
  // MaximumOf gives NaN to groups with fewer than two usable rows.
  return indexed_per_group(latitudes, longitudes, indices, ends, valid_rows, MaximumOf{});
}

Result<std::vector<double>> total_distance_presorted_impl(std::span<const double> latitudes,
                                                          std::span<const double> longitudes,
                                                          std::span<const std::size_t> ends) {
  // Coordinate lengths and ends are checked before any jump is computed.
  Status s = validate_coord_ends(latitudes.size(), longitudes.size(), ends);
  if (!s) return fail(s.error());
  VectorJumps<PresortedRows> jumps{PresortedRows{ends}, latitudes, longitudes};
  return per_group(jumps, TotalOf{});
}

std::vector<double> maximum_distance_ranges_impl(std::span<const double> latitudes,
                                                 std::span<const double> longitudes, std::span<const Range> ranges) {
  // No validation here: callers pass ranges already checked against both columns, as
  // maximum_distance_impl does.
  VectorJumps<RangeRows> jumps{RangeRows{ranges}, latitudes, longitudes};
  return per_group(jumps, MaximumOf{});
}

Result<std::vector<double>> maximum_distance_impl(std::span<const double> latitudes,
                                                  std::span<const double> longitudes,
                                                  std::span<const std::size_t> ends) {
  // Ends become (start, end) ranges, failing on ends the converter rejects, and the ranges are
  // then checked against the column lengths before delegating.
  auto ranges = ranges_from_ends(ends);
  if (!ranges) return fail(ranges.error());
  Status s = validate_coord_ranges(latitudes.size(), longitudes.size(), ranges.value());
  if (!s) return fail(s.error());
  return maximum_distance_ranges_impl(latitudes, longitudes, ranges.value());
}

Result<std::vector<double>> max_distance_from_point_indexed_impl(
    std::span<const double> home_latitudes, std::span<const double> home_longitudes,
    std::span<const double> latitudes, std::span<const double> longitudes, std::span<const std::size_t> indices,
    std::span<const std::size_t> ends, std::span<const std::uint8_t> valid_rows) {
  // One message covers both a home lat/lon length mismatch and a home count that differs from the
  // group count, and these checks come before the layout checks.
  if (home_latitudes.size() != home_longitudes.size() || home_latitudes.size() != ends.size())
    return fail(msg::kHomeRangesLength);
  Status s = check_indexed(latitudes, longitudes, indices, ends, valid_rows);
  if (!s) return fail(s.error());
  // Rows are kept by ValidRow here, unlike the jump functions' UsableRow.
  const IndexedRows layout{indices, ends, latitudes.size()};
  const ValidRow keep{latitudes, longitudes, valid_rows};
  // The group count is ends.size(), which the home columns were checked to match, so
  // home_latitudes[g] stays in range.
  return map_groups<double>(ends.size(), [&](std::size_t g, GroupScratch& s) {
    return max_from_point(layout, keep, latitudes, longitudes, home_latitudes[g], home_longitudes[g], g, s);
  });
}

Result<std::vector<double>> max_distance_from_point_from_ends_impl(
    std::span<const double> home_latitudes, std::span<const double> home_longitudes,
    std::span<const double> latitudes, std::span<const double> longitudes, std::span<const std::size_t> ends,
    std::span<const std::uint8_t> valid_rows) {
  // Unlike the indexed variant, a home lat/lon mismatch and a home count mismatch report different
  // messages.
  if (home_latitudes.size() != home_longitudes.size()) return fail(msg::kHomeLatLonLength);
  if (home_latitudes.size() != ends.size()) return fail(msg::kHomeRangesLength);
  Status s = validate_coord_ends(latitudes.size(), longitudes.size(), ends);
  if (!s) return fail(s.error());
  // The mask is checked last, after the coordinate ends.
  if (!valid_rows.empty() && valid_rows.size() != latitudes.size()) return fail(msg::kCoordMaskLength);
  const PresortedRows layout{ends};
  const ValidRow keep{latitudes, longitudes, valid_rows};
  return map_groups<double>(ends.size(), [&](std::size_t g, GroupScratch& s) {
    return max_from_point(layout, keep, latitudes, longitudes, home_latitudes[g], home_longitudes[g], g, s);
  });
}

}  // namespace trakelo
