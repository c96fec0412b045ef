/*
 * Builds gravity-model trip weights from great-circle distances, a deterrence term and powers of
 * each location's relevance, then normalises them. gravity_matrix_impl fills a row-major n x n
 * matrix in parallel, one origin per row. It keeps each row's raw sum so the globally constrained
 * case can rescale the whole matrix afterwards. gravity_od_row_impl builds a single origin's row
 * without the matrix's radius scaling and always normalises it to sum 1. positive_matrix_entries
 * turns a finished matrix into origin, destination and value triples.
 */
#include "models/gravity.h"

#include "models/distance.h"
#include "models/messages.h"
#include "utils/haversine.h"
#include "utils/parallel.h"

namespace trakelo {
namespace {

// The matrix measures on a sphere of 6371.01 km: the shared great-circle
// routine's distances scaled by the ratio of the radii.
constexpr double kMatrixRadiusScale = 6371.01 / (kEarthRadiusM / 1000.0);

double sum_in_order(std::span<const double> v) {
  // Each sum runs left to right in a fixed order, so the result does not depend on threads.
  // Starting from -0.0 keeps a sum of negative zeros at -0.0.
  double s = -0.0;
  for (double x : v) s += x;
  return s;
}

}  // namespace

Result<UninitVector<double>> gravity_matrix_impl(std::span<const double> latitudes, std::span<const double> longitudes,
                                                std::span<const double> relevances,
                                                std::span<const double> tot_outflows, const GravityParams& params,
                                                std::string_view gravity_type, std::string_view out_format) {
  const std::size_t n = longitudes.size();
  if (relevances.size() != n) return fail(msg::same_length_as_coordinates("relevances"));
  if (tot_outflows.size() != n) return fail(msg::same_length_as_coordinates("tot_outflows"));
  if (latitudes.size() != n) return fail(msg::same_length_as_coordinates("latitudes"));
  // Cells start uninitialised; each row is fully overwritten below before anything reads it.
  UninitVector<double> matrix = uninit_vector<double>(square_matrix_cells(n));
  if (n == 0) return matrix;

  // Powers are computed once per location, giving 2n pow calls instead of one per cell.
  std::vector<double> origin_pow(n), destination_pow(n);
  parallel_ranges(n, 4096, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      origin_pow[k] = std::pow(relevances[k], params.origin_exp);
      destination_pow[k] = std::pow(relevances[k], params.destination_exp);
    }
  });
  const bool exponential = params.exponential();
  const bool global = gravity_type == msg::kGloballyConstrained;
  const bool flows = out_format == "flows";
  std::vector<double> row_sums(n);
  parallel_each(n, [&](std::size_t i) {
    std::span<double> row(matrix.data() + i * n, n);
    haversine_from_point_into_km(latitudes[i], longitudes[i], latitudes, longitudes, row, kMatrixRadiusScale);
    const double o = origin_pow[i];
    for (std::size_t j = 0; j < n; ++j)
      row[j] = finite_or_zero((deterrence(exponential, row[j], params.deterrence_arg) * destination_pow[j]) * o);
    // Self-trips are cleared after the loop, because an exponential deterrence at distance 0 gives
    // a finite weight.
    row[i] = 0.0;
    // The raw sum is stored before normalising, since the global branch divides by the total of
    // these raw sums.
    const double r = sum_in_order(row);
    row_sums[i] = r;
    if (global) return;
    // A row with no weight is written as zeros instead of being divided by zero.
    if (r == 0.0) {
      std::fill(row.begin(), row.end(), 0.0);
      return;
    }
    const double scale = flows ? tot_outflows[i] : 1.0;
    // For example, weights 1 and 3 with a tot_outflows of 8 become 2 and 6.
    for (double& v : row) v = v / r * scale;
  });
  if (!global) return matrix;

  const double total = sum_in_order(row_sums);
  const double outflow = flows ? sum_in_order(tot_outflows) : 1.0;
  // With flows and a zero total, the loop still runs: it skips the division and multiplies each
  // value by the outflow.
  if (total == 0.0 && !flows) return matrix;
  parallel_ranges(matrix.size(), 1 << 16, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      double v = matrix[k];
      if (total != 0.0) v /= total;
      matrix[k] = flows ? v * outflow : v;
    }
  });
  return matrix;
}

Result<std::vector<double>> gravity_od_row_impl(std::uint64_t origin, std::span<const double> latitudes,
                                                std::span<const double> longitudes,
                                                std::span<const double> relevances, const GravityParams& params) {
  const std::size_t n = longitudes.size();
  if (relevances.size() != n) return fail(msg::same_length_as_coordinates("relevances"));
  if (latitudes.size() != n) return fail(msg::same_length_as_coordinates("latitudes"));
  if (origin >= n) return fail(msg::kOriginOutsideCoords);
  const std::size_t o = static_cast<std::size_t>(origin);
  std::vector<double> row(n);
  const bool exponential = params.exponential();
  const double origin_pow = std::pow(relevances[o], params.origin_exp);
  parallel_ranges(n, 4096, [&](std::size_t b, std::size_t e) {
    std::span<double> out(row.data() + b, e - b);
    haversine_from_point_into_km(latitudes[o], longitudes[o], latitudes.subspan(b, e - b),
                                 longitudes.subspan(b, e - b), out);
    for (std::size_t j = b; j < e; ++j)
      row[j] = finite_or_zero((deterrence(exponential, row[j], params.deterrence_arg) *
                               std::pow(relevances[j], params.destination_exp)) *
                              origin_pow);
  });
  // Cleared after the parallel fill, since the chunk holding o wrote o's own weight.
  row[o] = 0.0;
  const double s = sum_in_order(row);
  if (s == 0.0) {
    // The uniform fallback also gives the origin itself 1/n.
    std::fill(row.begin(), row.end(), 1.0 / static_cast<double>(n));
  } else {
    for (double& v : row) v /= s;
  }
  return row;
}

PositiveEntries<std::uint64_t> positive_matrix_entries(std::span<const double> matrix, std::size_t n) {
  if (n == 0) return {};
  // Cell k is origin k / n and destination k % n; for n = 3, k = 5 gives origin 1 and destination
  // 2.
  return keep_positive<std::uint64_t>(
      matrix.size(), [&](std::size_t k) { return matrix[k]; }, [n](std::size_t k) { return k / n; },
      [n](std::size_t k) { return k % n; });
}

}  // namespace trakelo
