// The two group layouts of the timed trajectory kernels (interpolation,
// positions at query times, smoothing). Indexed: the usable rows a group
// lists (valid, finite latitude, longitude and time), in listed order.
// Presorted: rows ends[g-1]..ends[g] as they stand, nothing skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "layout/group_rows.h"
#include "layout/per_row.h"
#include "utils/result.h"

namespace trakelo {

// The kernels' own checks, repeated so that they can be called without a
// binding: lengths, the layout, then the seconds column's length.
Status validate_timed_indexed(const IndexedInput& in);
Status validate_timed_presorted(std::span<const double> latitudes, std::span<const double> longitudes,
                                std::span<const double> times, std::span<const std::size_t> ends);

// The presorted columns and `ends` as the kernels read them.
struct PresortedInput {
  std::span<const double> latitudes;
  std::span<const double> longitudes;
  std::span<const double> times;
  std::span<const std::size_t> ends;
  std::size_t groups() const { return ends.size(); }
  PointsView group(std::size_t g) const {
    const auto [b, e] = positions_from_ends(ends, g);
    return {latitudes.subspan(b, e - b), longitudes.subspan(b, e - b), times.subspan(b, e - b)};
  }
};

// Group g's usable points of an indexed layout, gathered into `seq` (with
// their row numbers).
inline PointsView indexed_group(const IndexedInput& in, std::size_t g, PointSequence& seq) {
  gather_timed_points(in.layout(), in.usable(), g, seq, [](std::size_t, bool) {});
  return seq.view();
}

}  // namespace trakelo
