// Distances between two whole trajectories over the great-circle cost:
// dynamic time warping, longest common subsequence similarity, discrete
// Fréchet and symmetric Hausdorff. Minima and maxima ignore a NaN operand
// when the other is a number.
#pragma once

#include <cstddef>
#include <span>

#include "utils/result.h"

namespace trakelo {

enum class DistanceMethod { Dtw, Lcss, Frechet, Hausdorff };

Status validate_two_sequences(std::size_t lat_a, std::size_t lon_a, std::size_t lat_b, std::size_t lon_b);

// Kilometres (dtw, frechet, hausdorff) or a fraction in [0, 1] (lcss).
Result<double> dtw_distance_impl(std::span<const double> lat_a, std::span<const double> lon_a,
                                 std::span<const double> lat_b, std::span<const double> lon_b);
Result<double> lcss_similarity_impl(std::span<const double> lat_a, std::span<const double> lon_a,
                                    std::span<const double> lat_b, std::span<const double> lon_b, double epsilon_km);
Result<double> frechet_distance_impl(std::span<const double> lat_a, std::span<const double> lon_a,
                                     std::span<const double> lat_b, std::span<const double> lon_b);
Result<double> hausdorff_distance_impl(std::span<const double> lat_a, std::span<const double> lon_a,
                                       std::span<const double> lat_b, std::span<const double> lon_b);

// max over p of P of min over q of Q of d(p, q), p the first point; on the pool.
double directed_hausdorff_km(std::span<const double> lat_p, std::span<const double> lon_p,
                             std::span<const double> lat_q, std::span<const double> lon_q);

Result<double> trajectory_distance_impl(DistanceMethod method, std::span<const double> lat_a,
                                        std::span<const double> lon_a, std::span<const double> lat_b,
                                        std::span<const double> lon_b, double epsilon_km);

}  // namespace trakelo
