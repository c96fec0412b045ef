// RECAST classification of co-presence relationships: observed edges are
// compared, by weight and topological overlap, with the same statistics of
// expected-degree null replicas of every daily window. The streaming form
// keeps the null weights as a histogram and the null overlaps as a bounded
// tail; the validation form keeps every null value and adds clustering
// curves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "social/pairs.h"
#include "utils/result.h"

namespace trakelo::social {

struct RecastOutput {
  std::vector<std::uint32_t> edge_from;
  std::vector<std::uint32_t> edge_to;
  std::vector<float> weight;
  std::vector<float> overlap;
  std::vector<std::uint8_t> edge_class;
  double weight_threshold = 1.0;
  double overlap_threshold = 1.0;
  std::uint64_t n_windows = 0;
};

struct RecastValidation {
  RecastOutput recast;
  std::vector<float> null_weights;   // all replicas, ascending
  std::vector<float> null_overlaps;  // all replicas, ascending
  std::vector<double> curve, null_mean, null_std;
  std::vector<double> random_curve, random_null_mean, random_null_std;
  WindowedEdges observed;
};

struct PresenceColumns {
  std::span<const std::uint32_t> users;
  std::span<const std::uint32_t> locations;
  std::span<const std::int64_t> starts_ms;
  std::span<const std::int64_t> ends_ms;
  std::int64_t min_contact_ms;
};

// node_count above 2^32 cannot name 32-bit codes.
Status validate_node_count(std::uint64_t node_count);

// Event graphs, then the streaming classification. A paired user code at or
// above node_count fails with its message. Replica threads that cannot be
// started surface as std::system_error.
Result<RecastOutput> recast_classify(std::uint64_t node_count, const PresenceColumns& columns, double p_rnd,
                                     std::uint64_t replicas, std::uint64_t seed);

Result<RecastValidation> recast_validate(std::uint64_t node_count, const PresenceColumns& columns, double p_rnd,
                                         std::uint64_t replicas, std::uint64_t seed);

}  // namespace trakelo::social
