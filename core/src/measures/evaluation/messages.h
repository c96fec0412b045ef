// Message table of the evaluation measures (divergences, common part of
// links and commuters, spatio-temporal visitation distance).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/messages.h"

namespace trakelo::msg {

// Divergences.
inline constexpr const char* kSamplesEmpty = "samples must be non-empty";
// Mismatch message with both sizes in decimal: sizes 3 and 4 give "true and pred must have the
// same length, got 3 and 4"; kullback_leibler_divergence uses it.
inline std::string true_pred_lengths(std::size_t a, std::size_t b) {
  return "true and pred must have the same length, got " + std::to_string(a) + " and " + std::to_string(b);
}
// Same pattern for jensen_shannon_divergence when its two histograms differ in length.
inline std::string distribution_shapes(std::size_t a, std::size_t b) {
  return "distribution shapes must match, got " + std::to_string(a) + " and " + std::to_string(b);
}

// Common part of links and commuters.
inline constexpr const char* kFlowWeights = "flow weights must be finite and non-negative";
// `side` is 'a' or 'b'.
inline std::string flow_lengths(char side) {
  // A one-character string from the side letter, so 'b' names origin_b, destination_b and
  // weight_b.
  const std::string s(1, side);
  return "origin_" + s + ", destination_" + s + ", and weight_" + s + " must have equal lengths";
}

// Spatio-temporal visitation distance.
inline constexpr const char* kStvdEmpty = "distributions must be non-empty";
inline constexpr const char* kStvdLengthsA = "all arrays for distribution A must have the same length";
inline constexpr const char* kStvdLengthsB = "all arrays for distribution B must have the same length";
inline constexpr const char* kStvdTooManyVisits = "each distribution must hold fewer than 4294967296 visits";
inline constexpr const char* kStvdPeriodPositive = "cyclical_period must be positive";
// Refers to both parameters at once, so one message covers a non-finite value in either.
inline constexpr const char* kStvdAlphaPeriodFinite = "alpha and cyclical_period must be finite";
inline constexpr const char* kStvdCoordinatesFinite = "coordinates and times must be finite";
inline constexpr const char* kStvdWeightsFinite = "weights must be finite and non-negative";
// The three Sinkhorn messages each name the parameter check they report: reg and tol must be
// positive and finite, and max_iter must be positive.
inline constexpr const char* kSinkhornReg = "sinkhorn reg must be positive and finite";
inline constexpr const char* kSinkhornMaxIter = "sinkhorn max_iter must be positive";
inline constexpr const char* kSinkhornTol = "sinkhorn tol must be positive and finite";
inline constexpr const char* kStvdWeightsSum = "weights must sum to a positive value";
inline constexpr const char* kStvdTooManyPairs = "the candidate graph must hold fewer than 4294967296 pairs";
// Reports the iteration limit that was reached: 1000 gives "Sinkhorn did not converge in 1000
// iterations".
inline std::string sinkhorn_not_converged(std::uint64_t max_iter) {
  return "Sinkhorn did not converge in " + std::to_string(max_iter) + " iterations";
}

}  // namespace trakelo::msg
