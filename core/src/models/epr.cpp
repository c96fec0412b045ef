/*
 * Simulates EPR agents in parallel. Each agent starts at a given or seeded location and alternates
 * a drawn wait with a move until its clock reaches end_ts. A move explores by the gravity row of
 * the current location or returns to a visited place. Each agent fills its own part, and the parts
 * are joined in agent order at the end.
 */
#include "models/epr.h"

#include <algorithm>
#include <cmath>

#include "models/agent_messages.h"
#include "models/gravity_rows.h"
#include "utils/memory_fit.h"
#include "utils/parallel.h"

namespace trakelo {

namespace {

// Rows reserved per agent: about one per xmin hours of the span.
std::size_t reserved_rows(const EprParams& p) {
  // Falls back to 2 rows when xmin is not a positive finite number or the span is empty.
  if (!(p.xmin > 0.0) || !std::isfinite(p.xmin) || p.start_ts >= p.end_ts) return 2;
  const double span = static_cast<double>(p.end_ts) - static_cast<double>(p.start_ts);
  // E.g. one day (86400 s) with xmin 1 gives ceil(24) + 2 = 26 rows. The result is clamped to [2,
  // 4096] and is only a reserve hint.
  const double k = std::ceil(span / 3600.0 / p.xmin) + 2.0;
  return static_cast<std::size_t>(std::min(std::max(k, 2.0), 4096.0));
}

}  // namespace

Result<AgentTrajectories> simulate_epr_agents_from_cached_od_impl(
    std::span<const double> latitudes, std::span<const double> longitudes, std::span<const double> relevances,
    const EprParams& p, std::optional<std::span<const std::int64_t>> starting_locs) {
  if (relevances.size() != longitudes.size()) return fail(msg::same_length_as_coordinates("relevances"));
  if (latitudes.size() != relevances.size()) return fail(msg::same_length_as_coordinates("latitudes"));
  if (starting_locs && starting_locs->size() < p.n_agents) return fail(msg::kStartingLocsAtLeastAgents);
  const WaitLaw wait(p.xmin, p.beta, p.tau);
  if (Status s = wait.check(); !s) return fail(s.error());
  const std::size_t n = latitudes.size();
  // Empty inputs are returned only after the wait law is checked, so bad wait parameters still
  // fail.
  if (p.n_agents == 0 || n == 0) return AgentTrajectories{};
  // Every agent has at least its start row.
  require_fits_in_memory(p.n_agents, sizeof(AgentTrajectories) + 32);
  const std::size_t n_agents = static_cast<std::size_t>(p.n_agents);
  const std::uint64_t master = master_seed_of(p.random_state);
  const CachedGravityOdRows rows(latitudes, longitudes, relevances, p.gravity);
  const std::size_t reserve = reserved_rows(p);

  std::vector<AgentTrajectories> parts(n_agents);
  parallel_ranges(n_agents, 16, [&](std::size_t begin, std::size_t end) {
    VisitHistory h(n, 300);
    for (std::size_t i = begin; i < end; ++i) {
      std::size_t cur;
      if (starting_locs) {
        cur = std::min(n - 1, as_index((*starting_locs)[i]));
      } else {
        rng::Xoshiro256pp start(rng::start_location_seed(master, i));
        cur = static_cast<std::size_t>(rng::index_draw(start, n));
      }
      rng::Xoshiro256pp s(rng::agent_stream_seed(master, i));
      AgentTrajectories& out = parts[i];
      out.reserve(reserve);
      std::int64_t clock = p.start_ts;
      out.push(i, latitudes[cur], longitudes[cur], clock);
      h.visit(cur);
      // The first wait is drawn after the start row, so that row is emitted even when start_ts >=
      // end_ts.
      clock = later_by(clock, wait.draw_seconds(s));
      while (clock < p.end_ts) {
        const std::size_t visited = h.visited.size();
        const double u = rng::unit_draw(s);
        // u is drawn on every step, even when exploration is forced. The agent always explores
        // while only one place is visited and never once all n are.
        if (visited == 1 || (visited < n && u <= p.rho * std::pow(static_cast<double>(visited), -p.gamma))) {
          const GravityRow row = rows.get(cur);
          cur = rng::cdf_choice(s, *row);
        } else if (auto back = h.return_excluding(s, cur)) {
          cur = *back;
        }
        out.push(i, latitudes[cur], longitudes[cur], clock);
        h.visit(cur);
        clock = later_by(clock, wait.draw_seconds(s));
      }
      // The history is reused by the next agent in this range, so it is reset here.
      h.clear();
    }
  });
  return concat_agent_trajectories(parts);
}

}  // namespace trakelo
