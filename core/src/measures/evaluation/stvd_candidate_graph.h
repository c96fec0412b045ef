// Sparse candidate pairs of the spatio-temporal visitation distance: for
// every visit of one side, the visits of the other side in nearby H3 cells,
// with a ground cost sqrt(d^2 + (2 kappa sin(dtheta / 2))^2) of great-circle
// metres d and the chord between the two phases on a circle of radius kappa,
// rounded to single precision (the same bits from either side). The pairs are held twice, grouped by
// A visit (rows) and by B visit (columns), so the solver can sweep either
// side in parallel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "utils/result.h"

namespace trakelo {

struct CandidateSearchConfig {
  std::size_t min_candidates = 8;   // a pass finding this many ends the search
  std::size_t max_candidates = 64;  // a visit keeps at most this many
  std::uint32_t initial_ring = 2;   // grid-disk radius of the first pass (at least 1)
  std::uint32_t max_ring = 32;      // largest grid-disk radius
  std::uint8_t resolution = 8;      // H3 resolution of the buckets
};

struct Candidate {
  std::uint32_t other;
  float cost;
};

// One side's visits: degrees and time values of one common length.
struct VisitColumns {
  std::span<const double> lat, lng, time;
};

struct CandidateGraph {
  std::vector<std::uint32_t> row_offsets;  // n_A + 1
  std::vector<Candidate> row_entries;      // (b, cost), ascending a then b
  std::vector<std::uint32_t> col_offsets;  // n_B + 1
  std::vector<Candidate> col_entries;      // (a, cost), ascending b then a
};

// The graph of both sides' searches (each side below 2^32 visits, at least
// one each). Fails when the pairs would not fit 32-bit offsets.
Result<CandidateGraph> build_candidate_graph(const VisitColumns& a, const VisitColumns& b, double period,
                                             double kappa, const CandidateSearchConfig& config);

}  // namespace trakelo
