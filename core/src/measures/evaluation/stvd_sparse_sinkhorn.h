// Spatio-temporal visitation distance: entropy-regularised optimal transport
// between two weighted visit sets, restricted to their candidate graph and
// solved by a log-domain Sinkhorn iteration in single precision.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "measures/evaluation/stvd_candidate_graph.h"
#include "utils/result.h"

namespace trakelo {

struct SinkhornSettings {
  std::optional<double> tol;
  double reg = 0.01;
  std::uint64_t max_iter = 200;
};

// One side's columns as the caller gives them (read once, into a private copy).
struct WeightedVisits {
  std::span<const double> lat, lng, time, weight;
};

// The transport cost, and without a tolerance how far the plan after the
// last iteration is from the weights. With a tolerance the iteration either
// converged or failed, so `converged` is true.
struct StvdCost {
  double cost = 0.0;
  float marginal_error = 0.0f;  // largest |visit mass - normalised weight|, both sides
  float relative_error = 0.0f;  // the same, each side over its largest normalised weight
  bool converged = true;        // relative_error at most kStvdUnconverged (false for NaN)
};

// A plan whose visit masses are off by more than 1% of the largest
// normalised weight of their side is not converged: the cost it gives can
// be far from the answer (the default reg and max_iter on visits a few
// hundred metres apart stop at 50% and more). Converged runs stay below it
// in single precision, even with duals a million times reg (about 0.4%).
inline constexpr float kStvdUnconverged = 0.01f;

// Checks the inputs in the documented order, then solves. Results do not
// depend on the number of threads.
Result<StvdCost> sparse_stvd_emd_impl(const WeightedVisits& a, const WeightedVisits& b, double alpha, double period,
                                    const SinkhornSettings& settings, const CandidateSearchConfig& config);

}  // namespace trakelo
