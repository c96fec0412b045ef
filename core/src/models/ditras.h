// DITRAS agents: the times and the home-or-elsewhere choice of every move
// come from an activity diary; an elsewhere move explores a new location by
// the gravity row of the current one or returns to a visited one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "models/agents.h"
#include "models/gravity.h"

namespace trakelo {

struct DiaryInput {
  std::span<const std::int64_t> timestamps;
  std::span<const std::int32_t> abs_locs;
  std::span<const std::int64_t> starts, ends;
};

// ValueError unless start <= end <= the lengths of both entry columns.
Status check_diary_range(const DiaryInput& diary, std::size_t start, std::size_t end);

struct DitrasParams {
  GravityParams gravity;
  double rho = 0.0, gamma = 0.0;
  std::int64_t start_ts = 0, end_ts = 0;
  std::uint64_t n_agents = 0;
  std::optional<std::uint64_t> master_seed;
};

Result<AgentTrajectories> simulate_ditras_agents_impl(std::span<const double> latitudes,
                                                      std::span<const double> longitudes,
                                                      std::span<const double> relevances, const DiaryInput& diary,
                                                      const DitrasParams& params,
                                                      std::optional<std::span<const std::int64_t>> starting_locs);

// An unvisited location other than `home` drawn from the cumulative row:
// up to 16 draws from the whole row, then the row restricted to eligible
// locations (scratch lists reused). `exclude` is a second location that is
// never eligible (the current one in STS-EPR; pass `home` for none).
std::optional<std::size_t> explore_unvisited(rng::Xoshiro256pp& s, std::span<const double> row,
                                             std::span<const std::uint32_t> counts, std::size_t home,
                                             std::size_t exclude, std::vector<std::size_t>& candidates,
                                             std::vector<double>& cumulative, bool sample_above);

}  // namespace trakelo
