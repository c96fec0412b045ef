// Clustering of scalar values (k-means, Gaussian mixture) and the
// standardized two-column multi-start k-means with reproducible draws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "utils/result.h"

namespace trakelo {

struct ScalarClusterSettings {
  std::uint64_t n_clusters = 3;
  std::uint64_t max_iter = 300;
  double tolerance = 1e-4;
  std::uint64_t seed = 42;
};

// K-means over single-precision values (10 runs, k-means++ seeding); the
// label of each value is its nearest centroid.
Result<std::vector<std::int64_t>> cluster_kmeans_impl(std::vector<double> values, const ScalarClusterSettings& s);

// Gaussian mixture (one mean and variance per component) fitted by EM from a
// k-means start; the label is the most probable component.
Result<std::vector<std::int64_t>> cluster_gmm_impl(std::vector<double> values, const ScalarClusterSettings& s);

// Row-major n x 2 features; labels of the best of `n_init` runs.
Result<std::vector<std::size_t>> cluster_standardized_kmeans_impl(std::span<const double> features,
                                                                  std::uint64_t n_clusters, std::uint64_t max_iter,
                                                                  double tol2, std::uint64_t seed,
                                                                  std::uint64_t n_init);

}  // namespace trakelo
