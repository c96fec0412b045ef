// Distance-geometry shape signatures: at every level N = 1..depth the path is
// cut into N pieces of equal arc length and the N chords between the cut
// points, divided by the path length, are recorded (depth(depth+1)/2 values).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "utils/result.h"

namespace trakelo {

struct LatLngSequence {
  std::vector<double> lats, lngs;
};

// One signature into `out` (depth(depth+1)/2 values); `cum` is scratch.
void distance_geometry_signature(std::span<const double> lats, std::span<const double> lngs, std::size_t depth,
                                 std::vector<double>& cum, std::span<double> out);

// The signatures concatenated in list order. The first failing trajectory in
// list order decides the message; an empty list gives an empty result
// whatever the depth.
Result<std::vector<double>> batch_distance_geometry_signatures(std::span<const LatLngSequence> trajectories,
                                                               std::size_t depth);

}  // namespace trakelo
