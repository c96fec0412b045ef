// Exploration and preferential return (EPR) agents: after each truncated
// power-law wait an agent explores by the gravity row of its location or
// returns to a visited place in proportion to its visits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "models/agents.h"
#include "models/gravity.h"

namespace trakelo {

struct EprParams {
  double rho = 0.0, gamma = 0.0, beta = 0.0, tau = 1.0, xmin = 1.0;
  std::int64_t start_ts = 0, end_ts = 0;
  GravityParams gravity;
  std::uint64_t n_agents = 0;
  std::optional<std::uint64_t> random_state;
};

// Agents on the pool, one stream each from the master seed, gathered in agent
// order; the result never depends on the thread count.
Result<AgentTrajectories> simulate_epr_agents_from_cached_od_impl(
    std::span<const double> latitudes, std::span<const double> longitudes, std::span<const double> relevances,
    const EprParams& params, std::optional<std::span<const std::int64_t>> starting_locs);

}  // namespace trakelo
