// STS-EPR agents: diary-timed moves whose destinations follow the GeoSim
// rules, with exploration weighted by a gravity law. Time runs in windows;
// within one, every agent decides its moves on the pool against the states
// of the window start, and the moves are applied in (time, agent) order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "models/agents.h"
#include "models/ditras.h"

namespace trakelo {

struct StsEprParams {
  double rho = 0.0, gamma = 0.0, alpha = 0.0;
  std::int64_t start_ts = 0, end_ts = 0, indipendency_window_s = 1, dt_update_mob_sim_s = 1;
  std::uint64_t n_agents = 0;
  std::optional<std::uint64_t> master_seed;
  bool starting_locs_mode_relevance = false;
};

Result<AgentTrajectories> simulate_sts_epr_impl(std::span<const double> latitudes, std::span<const double> longitudes,
                                                std::span<const double> relevances, std::span<const double> distances,
                                                std::span<const std::int64_t> neighbor_starts,
                                                std::span<const std::int64_t> neighbors, const DiaryInput& diary,
                                                const StsEprParams& params,
                                                std::optional<std::span<const std::int64_t>> starting_locs);

}  // namespace trakelo
