// The gravity model in closed form: the deterrence of a distance, the
// weight of a trip between two locations, the full matrix of trip
// probabilities or flows, and the normalised distribution of one origin.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "models/positive_entries.h"
#include "utils/result.h"
#include "utils/uninit_vector.h"

namespace trakelo {

// The four parameters every gravity-based function takes. Only the exact
// text "exponential" selects the exponential deterrence; every other text
// (the empty one included) selects the power law.
struct GravityParams {
  std::string_view deterrence_type;
  double deterrence_arg = 0.0;
  double origin_exp = 0.0;
  double destination_exp = 0.0;

  bool exponential() const { return deterrence_type == "exponential"; }
};

inline double deterrence(bool exponential, double distance_km, double arg) {
  return exponential ? std::exp(-(distance_km * arg)) : std::pow(distance_km, arg);
}

// NaN and infinite weights count as no trip.
inline double finite_or_zero(double w) { return std::isfinite(w) ? w : 0.0; }

// Row-major n x n matrix (n = longitudes.size()) of trip probabilities or,
// with out_format "flows", flows scaled by tot_outflows. gravity_type
// "globally constrained" normalises over the whole matrix, every other text
// each origin's row. The matrix measures on a sphere of 6371.01 km.
// Sums are taken in row order, so the result does not depend on threads.
Result<UninitVector<double>> gravity_matrix_impl(std::span<const double> latitudes, std::span<const double> longitudes,
                                                std::span<const double> relevances,
                                                std::span<const double> tot_outflows, const GravityParams& params,
                                                std::string_view gravity_type, std::string_view out_format);

// The n weights from `origin` normalised to sum 1 (uniform 1/n when they are
// all 0); not cumulative.
Result<std::vector<double>> gravity_od_row_impl(std::uint64_t origin, std::span<const double> latitudes,
                                                std::span<const double> longitudes,
                                                std::span<const double> relevances, const GravityParams& params);

// The positive elements of a row-major n x n matrix, row-major: origins,
// destinations and values.
PositiveEntries<std::uint64_t> positive_matrix_entries(std::span<const double> matrix, std::size_t n);

}  // namespace trakelo
