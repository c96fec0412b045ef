// Great-circle distances between all pairs of locations.
#pragma once

#include <span>
#include <vector>

#include "utils/result.h"
#include "utils/uninit_vector.h"

namespace trakelo {

// Row-major n x n kilometres (n locations): element i * n + j from location
// i to location j, the diagonal exactly 0. Rows are computed on the pool.
Result<UninitVector<double>> model_distance_matrix_impl(std::span<const double> latitudes,
                                                       std::span<const double> longitudes);

// n * n doubles, or std::bad_alloc (MemoryError) when they could never fit.
std::size_t square_matrix_cells(std::size_t n);

}  // namespace trakelo
