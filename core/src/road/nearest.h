// Nearest reference point of each query point: a k-d tree over the finite
// reference points on the unit sphere, searched by squared chord distance
// (ties to the smaller reference row), answered with the great-circle
// distance of the winner. The tree is built per call.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace trakelo {

struct NearestPoints {
  std::vector<std::int64_t> rows;  // -1: no candidate
  std::vector<double> distance_m;  // +inf: no candidate
};

// Query columns of one length, reference columns of one length (callers check).
NearestPoints batch_nearest_coordinates(std::span<const double> query_lat, std::span<const double> query_lng,
                                        std::span<const double> reference_lat,
                                        std::span<const double> reference_lng);

// A match farther than max_distance_m (or any match when it is NaN) becomes
// row -1; its distance is kept.
void apply_max_distance(NearestPoints& r, double max_distance_m);

}  // namespace trakelo
