/*
 * Builds the full matrix of pairwise great-circle distances. The cell count is checked for
 * overflow and memory before allocation, and then the rows are filled in parallel.
 */
#include "models/distance.h"

#include <new>

#include "models/messages.h"
#include "utils/haversine.h"
#include "utils/helpers.h"
#include "utils/memory_fit.h"
#include "utils/parallel.h"

namespace trakelo {

std::size_t square_matrix_cells(std::size_t n) {
  std::size_t cells = 0;
  // If n * n overflows size_t, the error is reported as std::bad_alloc, because such a matrix
  // could never be allocated.
  if (!checked_mul(n, n, cells)) throw std::bad_alloc();
  require_fits_in_memory(cells, sizeof(double));
  return cells;
}

Result<UninitVector<double>> model_distance_matrix_impl(std::span<const double> latitudes,
                                                       std::span<const double> longitudes) {
  const std::size_t n = longitudes.size();
  if (latitudes.size() != n) return fail(msg::same_length_as_coordinates("latitudes"));
  UninitVector<double> matrix = uninit_vector<double>(square_matrix_cells(n));
  parallel_each(n, [&](std::size_t i) {
    std::span<double> row(matrix.data() + i * n, n);
    haversine_from_point_into_km(latitudes[i], longitudes[i], latitudes, longitudes, row);
    // The diagonal is forced to exactly 0 whatever the haversine rounding gives. Each task writes
    // only its own n cells.
    row[i] = 0.0;
  });
  return matrix;
}

}  // namespace trakelo
