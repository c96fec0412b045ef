// GeoSim agents on a social graph, and the agent state and choice helpers
// that STS-EPR shares: individual return and exploration, the social action
// that imitates a contact picked by the similarity of visit histories.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "models/agents.h"

namespace trakelo {

struct GeoSimAgentState {
  VisitHistory history;
  std::size_t current = 0;
  std::size_t home = 0;
  explicit GeoSimAgentState(std::size_t n_locations) : history(n_locations, 200) {}
  void visit(std::size_t j) {
    history.visit(j);
    current = j;
  }
  double distinct_count() const { return static_cast<double>(history.visited.size()); }
};

// Reused buffers of the choice helpers (each clears what it uses).
struct GeoSimScratch {
  std::vector<std::size_t> candidates;
  std::vector<double> cumulative;
  std::vector<double> contact_weights;
  GeoSimScratch() {
    candidates.reserve(200);
    cumulative.reserve(200);
    contact_weights.reserve(64);
  }
};

// The contacts of one agent with their cached similarities and expiries.
struct ContactCache {
  std::span<const std::size_t> contacts;
  std::span<double> similarity;
  std::span<std::int64_t> expiry;
};

// Checked compressed graph: starts non-decreasing and within `neighbors`,
// every neighbour below n_agents; copied as unsigned indices.
struct CheckedSocialGraph {
  std::vector<std::size_t> starts, neighbors;
};
// Agent a's slice of the per-edge caches.
inline ContactCache contacts_of(const CheckedSocialGraph& g, std::span<double> similarity,
                                std::span<std::int64_t> expiry, std::size_t a) {
  const std::size_t first = g.starts[a], count = g.starts[a + 1] - g.starts[a];
  return {std::span<const std::size_t>(g.neighbors).subspan(first, count), similarity.subspan(first, count),
          expiry.subspan(first, count)};
}
Result<CheckedSocialGraph> check_social_graph(std::span<const std::int64_t> neighbor_starts,
                                              std::span<const std::int64_t> neighbors, std::uint64_t n_agents);

double cosine_similarity_sparse(const VisitHistory& a, const VisitHistory& b);
std::optional<std::size_t> make_individual_return(const VisitHistory& h, rng::Xoshiro256pp& s, GeoSimScratch& scratch);
std::optional<std::size_t> make_individual_exploration(const VisitHistory& h, rng::Xoshiro256pp& s,
                                                       GeoSimScratch& scratch);
// Refreshes the similarities that expired by `now`, picks a contact and
// draws among its places (exploration: the contact's places the agent has
// not visited; return: the agent's places the contact has visited).
std::optional<std::size_t> make_social_action(std::size_t agent, std::span<const GeoSimAgentState> states,
                                              const ContactCache& cache, bool explore, rng::Xoshiro256pp& s,
                                              std::int64_t now, std::int64_t dt_update, GeoSimScratch& scratch);

// The first of three actions that yields a location, in the order GeoSim
// and STS-EPR give (explore / return, social first when u2 < alpha).
template <class Social, class Explore, class Return>
std::optional<std::size_t> choose_action(bool explore, bool social_first, Social&& social, Explore&& exploration,
                                         Return&& back) {
  std::optional<std::size_t> r;
  if (explore) {
    r = social_first ? social(true) : exploration();
    if (!r) r = social_first ? exploration() : social(true);
    if (!r) r = back();
  } else {
    r = social_first ? social(false) : back();
    if (!r) r = social_first ? back() : social(false);
    if (!r) r = exploration();
  }
  return r;
}

struct GeoSimParams {
  double rho = 0.0, gamma = 0.0, alpha = 0.0, beta = 0.0, tau = 1.0, xmin = 1.0;
  std::int64_t start_ts = 0, end_ts = 0, indipendency_window_s = 1, dt_update_mob_sim_s = 1;
  std::uint64_t n_agents = 0;
  std::optional<std::uint64_t> master_seed;
};

Result<AgentTrajectories> simulate_geosim_impl(std::span<const double> latitudes, std::span<const double> longitudes,
                                               std::span<const std::int64_t> neighbor_starts,
                                               std::span<const std::int64_t> neighbors, const GeoSimParams& params,
                                               std::optional<std::span<const std::int64_t>> starting_locs);

}  // namespace trakelo
