/*
 * Runs GeoSim as one event-driven loop. A priority queue orders agents by their next action time,
 * and each action picks a destination by exploration or return. That choice is made either
 * individually or by imitating a social contact chosen by the cosine similarity of visit
 * histories. Chosen moves stay pending and are applied and recorded only once the clock passes
 * them by the independency window, so decisions within that window see older states. Per-edge
 * similarity caches with expiry times limit recomputation.
 */
#include "models/geosim.h"

#include <algorithm>
#include <cmath>
#include <queue>

#include "models/agent_messages.h"
#include "utils/memory_fit.h"

namespace trakelo {

Result<CheckedSocialGraph> check_social_graph(std::span<const std::int64_t> neighbor_starts,
                                              std::span<const std::int64_t> neighbors, std::uint64_t n_agents) {
  CheckedSocialGraph g;
  g.starts = as_indices(neighbor_starts);
  g.neighbors = as_indices(neighbors);
  // Starts must be non-decreasing and each one must lie within neighbors. The caller checks their
  // count.
  for (std::size_t v = 0; v < g.starts.size(); ++v)
    if (g.starts[v] > g.neighbors.size() || (v > 0 && g.starts[v] < g.starts[v - 1]))
      return fail(msg::kNeighborStartsLayout);
  for (std::size_t c : g.neighbors)
    if (c >= n_agents) return fail(msg::kNeighborsRange);
  return g;
}

double cosine_similarity_sparse(const VisitHistory& a, const VisitHistory& b) {
  double dot = 0.0, na = 0.0, nb = 0.0;
  // The dot product runs only over a's places, since every other term has a zero factor. E.g. a
  // {x:2, y:1} and b {x:1, z:3} give dot 2, na 5, nb 10, similarity about 0.283.
  for (std::size_t j : a.visited) {
    const double ca = static_cast<double>(a.counts[j]);
    dot += ca * static_cast<double>(b.counts[j]);
    na += ca * ca;
  }
  for (std::size_t j : b.visited) {
    const double cb = static_cast<double>(b.counts[j]);
    nb += cb * cb;
  }
  // Empty or all-zero histories give 0 rather than a division by zero.
  if (b.visited.empty() || na == 0.0 || nb == 0.0) return 0.0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

namespace {

// cdf_sample over the scratch candidates; none without a positive total.
std::optional<std::size_t> sample_candidates(rng::Xoshiro256pp& s, const GeoSimScratch& scratch) {
  // A NaN total also fails the > 0 test and yields none.
  if (scratch.candidates.empty() || !(scratch.cumulative.back() > 0.0)) return std::nullopt;
  return scratch.candidates[cdf_sample(s, scratch.cumulative)];
}

}  // namespace

std::optional<std::size_t> make_individual_return(const VisitHistory& h, rng::Xoshiro256pp& s,
                                                  GeoSimScratch& scratch) {
  scratch.candidates.clear();
  scratch.cumulative.clear();
  double sum = 0.0;
  // Each visited place is weighted by its visit count, the current location included.
  for (std::size_t j : h.visited) {
    sum += static_cast<double>(h.counts[j]);
    scratch.candidates.push_back(j);
    scratch.cumulative.push_back(sum);
  }
  return sample_candidates(s, scratch);
}

std::optional<std::size_t> make_individual_exploration(const VisitHistory& h, rng::Xoshiro256pp& s,
                                                       GeoSimScratch& scratch) {
  return h.draw_unvisited(s, scratch.candidates);
}

std::optional<std::size_t> make_social_action(std::size_t agent, std::span<const GeoSimAgentState> states,
                                              const ContactCache& cache, bool explore, rng::Xoshiro256pp& s,
                                              std::int64_t now, std::int64_t dt_update, GeoSimScratch& scratch) {
  const std::size_t m = cache.contacts.size();
  if (m == 0) return std::nullopt;
  const VisitHistory& mine = states[agent].history;
  bool all_zero = true;
  for (std::size_t e = 0; e < m; ++e) {
    // Expired entries are recomputed lazily and then held for dt_update seconds. Expiry starts at
    // start_ts, so an edge's first use always computes. The spans write into shared per-edge
    // vectors, so refreshed values persist across actions.
    if (cache.expiry[e] <= now) {
      cache.similarity[e] = cosine_similarity_sparse(mine, states[cache.contacts[e]].history);
      cache.expiry[e] = later_by(now, dt_update);
    }
    all_zero = all_zero && cache.similarity[e] == 0.0;
  }
  // The last contact is the default when rounding leaves the target unreached.
  std::size_t pick = m - 1;
  if (all_zero) {
    // With no positive similarity, a contact is picked uniformly.
    pick = static_cast<std::size_t>(rng::index_draw(s, m));
  } else {
    double total = 0.0;
    for (std::size_t e = 0; e < m; ++e) total += cache.similarity[e];
    // This is a roulette draw, e.g. similarities {0.2, 0, 0.6}, total 0.8, u 0.5 gives target 0.4;
    // the sums 0.2, 0.2, 0.8 pick contact 2.
    const double target = total * rng::unit_draw(s);
    double sum = 0.0;
    for (std::size_t e = 0; e < m; ++e) {
      sum += cache.similarity[e];
      if (sum > target) {
        pick = e;
        break;
      }
    }
  }
  const VisitHistory& theirs = states[cache.contacts[pick]].history;
  scratch.candidates.clear();
  scratch.cumulative.clear();
  double sum = 0.0;
  auto add = [&](std::size_t j) {
    // Both branches weight places by the contact's visit counts.
    sum += static_cast<double>(theirs.counts[j]);
    scratch.candidates.push_back(j);
    scratch.cumulative.push_back(sum);
  };
  if (explore) {
    for (std::size_t j : theirs.visited)
      if (mine.counts[j] == 0) add(j);
  } else {
    for (std::size_t j : mine.visited)
      if (theirs.counts[j] > 0) add(j);
  }
  return sample_candidates(s, scratch);
}

namespace {

struct PendingMove {
  std::size_t agent, location;
  std::int64_t time;
};

// Smallest time first; among equal times the larger agent index first.
struct LaterEvent {
  bool operator()(const std::pair<std::int64_t, std::size_t>& x, const std::pair<std::int64_t, std::size_t>& y) const {
    return x.first > y.first || (x.first == y.first && x.second < y.second);
  }
};

}  // namespace

Result<AgentTrajectories> simulate_geosim_impl(std::span<const double> latitudes, std::span<const double> longitudes,
                                               std::span<const std::int64_t> neighbor_starts,
                                               std::span<const std::int64_t> neighbors, const GeoSimParams& p,
                                               std::optional<std::span<const std::int64_t>> starting_locs) {
  const std::size_t n_locs = latitudes.size();
  if (n_locs < 2) return fail(msg::kAtLeastTwoLocations);
  // Rejecting the maximum keeps n_agents + 1 from wrapping around.
  if (p.n_agents >= std::numeric_limits<std::uint64_t>::max() || neighbor_starts.size() != p.n_agents + 1)
    return fail(msg::neighbor_starts_length(p.n_agents + 1, neighbor_starts.size()));
  if (longitudes.size() != n_locs) return fail(msg::same_length_as_coordinates("longitudes"));
  auto graph = check_social_graph(neighbor_starts, neighbors, p.n_agents);
  if (!graph.ok()) return fail(graph.error());
  const WaitLaw wait(p.xmin, p.beta, p.tau);
  if (Status s = wait.check(); !s) return fail(s.error());
  if (p.indipendency_window_s <= 0) return fail(msg::kWindowNotPositive);
  if (p.dt_update_mob_sim_s <= 0) return fail(msg::kUpdateIntervalNotPositive);
  const std::size_t n_agents = static_cast<std::size_t>(p.n_agents);
  const std::uint64_t master = master_seed_of(p.master_seed);
  require_fits_in_memory(n_agents, 4 * n_locs + sizeof(GeoSimAgentState) + 64);

  const CheckedSocialGraph& g = graph.value();
  // Similarity and expiry are stored per directed edge, aligned with neighbors.
  std::vector<double> similarity(g.neighbors.size(), 0.0);
  std::vector<std::int64_t> expiry(g.neighbors.size(), p.start_ts);
  std::vector<GeoSimAgentState> states;
  states.reserve(n_agents);
  std::vector<std::int64_t> next_time(n_agents, p.start_ts);
  for (std::size_t i = 0; i < n_agents; ++i) {
    std::size_t start;
    // A starting_locs shorter than n_agents is allowed here, and the remaining agents get a seeded
    // start.
    if (starting_locs && i < starting_locs->size()) {
      start = std::min(n_locs - 1, as_index((*starting_locs)[i]));
    } else {
      rng::Xoshiro256pp sl(rng::start_location_seed(master, i));
      start = static_cast<std::size_t>(rng::index_draw(sl, n_locs));
    }
    states.emplace_back(n_locs);
    states[i].home = start;
    states[i].visit(start);
    rng::Xoshiro256pp first(rng::agent_stream_seed(master, i));
    // These first action times seed the queue.
    next_time[i] = later_by(p.start_ts, wait.draw_seconds(first));
  }
  AgentTrajectories out;
  out.reserve(n_agents);
  // Every agent's start row is recorded at start_ts before any move.
  for (std::size_t i = 0; i < n_agents; ++i)
    out.push(i, latitudes[states[i].current], longitudes[states[i].current], p.start_ts);
  std::vector<rng::Xoshiro256pp> streams;
  streams.reserve(n_agents);
  for (std::size_t i = 0; i < n_agents; ++i) streams.emplace_back(rng::agent_stream_seed(master, i));
  std::priority_queue<std::pair<std::int64_t, std::size_t>, std::vector<std::pair<std::int64_t, std::size_t>>,
                      LaterEvent>
      queue;
  for (std::size_t i = 0; i < n_agents; ++i) queue.emplace(next_time[i], i);
  GeoSimScratch scratch;
  std::vector<PendingMove> pending, due;

  // Moves at or before the cutoff are applied in time order, with ties by agent index. Later moves
  // are compacted in place and kept.
  auto apply_pending = [&](std::int64_t cutoff) {
    due.clear();
    std::size_t kept = 0;
    for (const PendingMove& m : pending) {
      if (m.time <= cutoff) due.push_back(m);
      else pending[kept++] = m;
    }
    pending.resize(kept);
    std::stable_sort(due.begin(), due.end(), [](const PendingMove& x, const PendingMove& y) {
      return x.time < y.time || (x.time == y.time && x.agent < y.agent);
    });
    for (const PendingMove& m : due) {
      states[m.agent].visit(m.location);
      out.push(m.agent, latitudes[m.location], longitudes[m.location], m.time);
    }
  };

  // The loop stops at the first event at or after end_ts, and the ones still queued are dropped.
  while (!queue.empty() && queue.top().first < p.end_ts) {
    const auto [now, a] = queue.top();
    queue.pop();
    // now - window, held at the smallest time instead of overflowing.
    const std::int64_t cutoff = now < std::numeric_limits<std::int64_t>::min() + p.indipendency_window_s
                                    ? std::numeric_limits<std::int64_t>::min()
                                    : now - p.indipendency_window_s;
    // E.g. with window 3600 and now 10000, moves at times up to 6400 become visible before this
    // decision.
    apply_pending(cutoff);
    rng::Xoshiro256pp& s = streams[a];
    const double u1 = rng::unit_draw(s);
    const double u2 = rng::unit_draw(s);
    const GeoSimAgentState& me = states[a];
    // The max keeps the count at least 1.
    const double p_explore = p.rho * std::pow(std::max(me.distinct_count(), 1.0), -p.gamma);
    const ContactCache cache = contacts_of(g, similarity, expiry, a);
    const auto destination = choose_action(
        u1 < p_explore, u2 < p.alpha,
        [&](bool explore) {
          return make_social_action(a, states, cache, explore, s, now, p.dt_update_mob_sim_s, scratch);
        },
        [&] { return make_individual_exploration(me.history, s, scratch); },
        [&] { return make_individual_return(me.history, s, scratch); });
    // This move is timestamped now. Without a destination, the agent stays at its last applied
    // location.
    pending.push_back({a, destination.value_or(me.current), now});
    const std::int64_t t = later_by(now, wait.draw_seconds(s));
    // Only waits ending before end_ts are queued again.
    if (t < p.end_ts) queue.emplace(t, a);
  }
  // Each pending move has time < end_ts, so this flush applies all of them.
  apply_pending(p.end_ts);
  return out;
}

}  // namespace trakelo
