// Message table of preprocessing (filtering, outliers, simplification,
// segmentation, stays, compression, 5-minute expansion). Most of its checks
// are the shared layout validators, whose texts live in utils/messages.h.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/messages.h"

namespace trakelo::msg {

inline constexpr const char* kBucketsTooShort = "bucket_ids must hold a value for every row the groups use";

// H3 polygon coverage.
inline constexpr const char* kPolygonNoExterior = "polygon must have an exterior ring";
// Both ring checks count the coordinates as stored, before polygon_from_rings closes the ring.
inline constexpr const char* kPolygonExteriorShort = "polygon exterior ring must have at least four coordinates";
inline constexpr const char* kPolygonInteriorShort = "polygon interior ring must have at least four coordinates";
inline constexpr const char* kPolygonInvalidCoordinate = "every coordinate of the exterior must be valid";

// H3 connected-component clustering.
inline constexpr const char* kH3ResolutionRange = "H3 resolution must be between 0 and 15";
inline constexpr const char* kH3ClusterLatLngLength = "latitude and longitude arrays must have the same length";
inline constexpr const char* kMinSamplesZero = "min_samples must be at least 1";
inline constexpr const char* kGroupEndsSortedToLength = "group_ends must be sorted and end at the coordinate length";
// Used when grid_disk1 rejects a cell that the library itself produced from the input coordinates.
inline constexpr const char* kInvalidGeneratedCell = "internal error: generated an invalid H3 cell";
// Coordinates in plain decimal with the fewest digits that read back exactly.
inline std::string plain_decimal(double v) {
  // NaN and the infinities get these fixed spellings before to_chars is reached.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The longest fixed form of a finite double is the negative smallest subnormal, at 327
  // characters, which fits in 400 bytes.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}
inline std::string invalid_lat_lng_row(std::size_t row, double lat, double lng) {
  // For row 3 at (91.5, 10.0) this reads: invalid latitude/longitude at row 3: (91.5, 10).
  return "invalid latitude/longitude at row " + std::to_string(row) + ": (" + plain_decimal(lat) + ", " +
         plain_decimal(lng) + ")";
}

// Clustering.
inline std::string too_few_samples(std::uint64_t k, std::size_t n) {
  // For example, too_few_samples(5, 2) reads: need at least 5 samples, got 2.
  return "need at least " + std::to_string(k) + " samples, got " + std::to_string(n);
}
inline constexpr const char* kFeaturesFinite = "features must be finite";
inline constexpr const char* kStandardizedZeroClusters = "n_clusters must be at least 1";
inline constexpr const char* kValuesFinite = "values must be finite";
inline std::string invalid_hyperparameter(std::string_view detail) {
  return "Invalid hyperparameter: " + std::string(detail);
}
inline constexpr const char* kKmeansZeroClusters = "n_clusters cannot be 0";
inline constexpr const char* kKmeansTolerance = "tolerance must be greater than 0";
inline constexpr const char* kKmeansMaxIter = "max_n_iterations cannot be 0";
inline std::string invalid_value(std::string_view detail) { return "Invalid value encountered: " + std::string(detail); }
// The mixture-model texts put names in backticks and end with an exclamation mark, so their
// wording differs from the k-means texts above.
inline constexpr const char* kGmmZeroClusters = "`n_clusters` cannot be 0!";
inline constexpr const char* kGmmTolerance = "`tolerance` must be greater than 0!";
inline constexpr const char* kGmmMaxIter = "`max_n_iterations` cannot be 0!";
inline constexpr const char* kKmeansNoImprovement = "Fitting failed: No inertia improvement (-inf)";
// The run index is printed as given; the advice after it is fixed text.
inline std::string gmm_not_converged(std::size_t run) {
  return "Fitting failed: EM fitting algorithm " + std::to_string(run) +
         " did not converge. Try different init parameters, or increase max_n_iterations, tolerance or check for "
         "degenerate data.";
}
inline constexpr const char* kGmmNoLowerBound = "Fitting failed: No lower bound improvement (-inf)";
// detail is appended unchanged after the fixed advice and the word Error.
inline std::string gmm_linalg(std::string_view detail) {
  return "Linalg Error: Fitting the mixture model failed because some components have ill-defined empirical "
         "covariance (for instance caused by singleton or collapsed samples). Try to decrease the number of "
         "components, or increase reg_covar. Error: " +
         std::string(detail);
}
inline constexpr const char* kGmmNonPositiveVariance = "non-positive variance";
inline std::string gmm_initial_kmeans(std::string_view detail) { return "Initial KMeans failed: " + std::string(detail); }

}  // namespace trakelo::msg
