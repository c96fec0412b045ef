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

// Checks the inputs in the documented order, then solves. Results do not
// depend on the number of threads.
Result<double> sparse_stvd_emd_impl(const WeightedVisits& a, const WeightedVisits& b, double alpha, double period,
                                    const SinkhornSettings& settings, const CandidateSearchConfig& config);

}  // namespace trakelo
