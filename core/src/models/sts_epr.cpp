/*
 * Runs the STS-EPR simulation. It validates every input, gives each agent its own random stream,
 * diary range and start location, then advances time in windows of indipendency_window_s seconds.
 * Within a window, agents are stepped in parallel: each reads its diary entries due before the
 * window end, picks destinations against the states as they stood at the window start, and buffers
 * those moves in its AgentParData. After the parallel pass the buffered moves are merged, sorted
 * by (time, agent), applied to the shared states and appended to the output, so the next window
 * sees them. Windows with no pending entry are skipped.
 */
#include "models/sts_epr.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "models/agent_messages.h"
#include "models/geosim.h"
#include "models/gravity_rows.h"
#include "utils/memory_fit.h"
#include "utils/parallel.h"

namespace trakelo {

namespace {

// Per-agent working data that only that agent's step writes, so agents can be stepped in parallel;
// window_moves holds decisions not yet applied to the shared states.
struct AgentParData {
  GeoSimScratch scratch;
  std::vector<std::pair<std::size_t, std::int64_t>> window_moves;  // (location, time)
  // Placeholder seed; every agent's stream is reseeded from the master seed and its index before
  // use.
  rng::Xoshiro256pp stream{0};
  // The diary range is [diary_start, diary_end) in diary rows; cursor counts from 1, so the row at
  // diary_start is never decided by step.
  std::size_t diary_start = 0, diary_end = 0, cursor = 1;
};

// One buffered move tagged with its agent, used to merge all agents' window moves into one ordered
// list.
struct WindowMove {
  std::int64_t time;
  std::size_t agent, location;
};

// Start location weighted by relevance (uniform when the total is not
// positive).
std::size_t relevance_start(rng::Xoshiro256pp& s, std::span<const double> relevances) {
  double total = 0.0;
  for (double r : relevances) total += r;
  // A total of zero or below falls back to a uniform draw.
  if (total <= 0.0) return static_cast<std::size_t>(rng::index_draw(s, relevances.size()));
  // Inverse-CDF walk with a strict comparison, so zero-relevance locations are never picked; e.g.
  // relevances {1, 0, 3} and draw 0.3 give target 1.2 and running sums 1, 1, 4, which returns 2.
  const double target = total * rng::unit_draw(s);
  double sum = 0.0;
  for (std::size_t j = 0; j < relevances.size(); ++j) {
    sum += relevances[j];
    if (sum > target) return j;
  }
  // Reached only when rounding leaves the running sum at or below the target.
  return relevances.size() - 1;
}

// Exploration by the given distance matrix: eligible locations weighted by
// rel_o * rel_j / d^2, distances below 0.001 (and NaN) read as 0.001.
std::optional<std::size_t> distance_exploration(rng::Xoshiro256pp& s, std::span<const double> distances,
                                                std::span<const double> relevances, const GeoSimAgentState& me,
                                                GeoSimScratch& scratch) {
  const std::size_t n = relevances.size(), o = me.current;
  const double rel_o = relevances[o];
  scratch.candidates.clear();
  scratch.cumulative.clear();
  double sum = 0.0;
  bool any_positive = false;
  for (std::size_t j = 0; j < n; ++j) {
    // Only never-visited locations other than the current one and home are candidates.
    if (me.history.counts[j] != 0 || j == o || j == me.home) continue;
    // The matrix is row-major n by n, and row o holds the distances from the current location.
    const double d = distances[o * n + j];
    const double m = std::isnan(d) ? 0.001 : std::max(d, 0.001);
    // E.g. rel_o 2, rel_j 3 and d 0.5 give 2 * 3 / 0.25 = 24.
    const double w = rel_o * (relevances[j] * (1.0 / (m * m)));
    any_positive = any_positive || w > 0.0;
    sum += w;
    scratch.candidates.push_back(j);
    scratch.cumulative.push_back(sum);
  }
  // With no candidate left, the caller gets no exploration destination.
  if (scratch.candidates.empty()) return std::nullopt;
  // When every weight is zero the cumulative vector is flat, so a uniform pick among the
  // candidates is used instead.
  if (!any_positive) return scratch.candidates[static_cast<std::size_t>(rng::index_draw(s, scratch.candidates.size()))];
  return scratch.candidates[cdf_sample(s, scratch.cumulative)];
}

}  // namespace

Result<AgentTrajectories> simulate_sts_epr_impl(std::span<const double> latitudes, std::span<const double> longitudes,
                                                std::span<const double> relevances, std::span<const double> distances,
                                                std::span<const std::int64_t> neighbor_starts,
                                                std::span<const std::int64_t> neighbors, const DiaryInput& diary,
                                                const StsEprParams& p,
                                                std::optional<std::span<const std::int64_t>> starting_locs) {
  const std::size_t n_locs = latitudes.size();
  if (n_locs < 3) return fail(msg::kAtLeastThreeLocations);
  // Above 2^32 - 1 locations, n_locs squared would overflow 64 bits, so a given matrix can never
  // match the expected length.
  const bool overflow = n_locs > std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t n_pairs = static_cast<std::uint64_t>(n_locs) * n_locs;
  if (!distances.empty() && (overflow || distances.size() != n_pairs))
    return fail(msg::distances_length(n_pairs, distances.size()));
  // The first test keeps p.n_agents + 1 from wrapping to zero.
  if (p.n_agents >= std::numeric_limits<std::uint64_t>::max() || neighbor_starts.size() != p.n_agents + 1)
    return fail(msg::neighbor_starts_length(p.n_agents + 1, neighbor_starts.size()));
  if (longitudes.size() != n_locs) return fail(msg::same_length_as_coordinates("longitudes"));
  if (relevances.size() != n_locs) return fail(msg::same_length_as_coordinates("relevances"));
  auto graph = check_social_graph(neighbor_starts, neighbors, p.n_agents);
  if (!graph.ok()) return fail(graph.error());
  const std::size_t n_agents = static_cast<std::size_t>(p.n_agents);
  // Agents beyond the end of the diary's starts or ends arrays get an empty range at row 0.
  auto range_of = [&](std::size_t i) {
    return std::pair{i < diary.starts.size() ? as_index(diary.starts[i]) : 0,
                     i < diary.ends.size() ? as_index(diary.ends[i]) : 0};
  };
  for (std::size_t i = 0; i < n_agents; ++i) {
    const auto [s, e] = range_of(i);
    // Every agent's range is checked before anything per-agent is allocated.
    if (Status st = check_diary_range(diary, s, e); !st) return fail(st.error());
  }
  if (p.indipendency_window_s <= 0) return fail(msg::kWindowNotPositive);
  if (p.dt_update_mob_sim_s <= 0) return fail(msg::kUpdateIntervalNotPositive);
  const std::uint64_t master = master_seed_of(p.master_seed);
  // Checked with a per-agent byte estimate before the per-agent vectors below are built.
  require_fits_in_memory(n_agents, 4 * n_locs + sizeof(GeoSimAgentState) + sizeof(AgentParData) + 64);

  std::optional<CachedGravityOdRows> rows;
  // Without a distance matrix, exploration draws from cached gravity rows built from the
  // coordinates and relevances instead.
  if (distances.empty()) rows.emplace(latitudes, longitudes, relevances, GravityParams{"power_law", -2.0, 1.0, 1.0});
  const CheckedSocialGraph& g = graph.value();
  // One similarity slot and one expiry slot per entry of the checked neighbor list, initialised to
  // 0 and start_ts, and handed to contacts_of for each decision.
  std::vector<double> similarity(g.neighbors.size(), 0.0);
  std::vector<std::int64_t> expiry(g.neighbors.size(), p.start_ts);
  std::vector<GeoSimAgentState> states;
  states.reserve(n_agents);
  std::vector<AgentParData> par(n_agents);
  for (std::size_t i = 0; i < n_agents; ++i) {
    AgentParData& d = par[i];
    // Each agent draws only from its own stream, seeded from the master seed and its index, so
    // results do not depend on how parallel_ranges splits the agents.
    d.stream = rng::Xoshiro256pp(rng::agent_stream_seed(master, i));
    std::tie(d.diary_start, d.diary_end) = range_of(i);
  }
  AgentTrajectories out;
  out.reserve(n_agents);
  for (std::size_t i = 0; i < n_agents; ++i) {
    std::size_t start;
    // A given start larger than the last index is clamped to it; agents past the end of
    // starting_locs fall through to the drawn modes.
    if (starting_locs && i < starting_locs->size())
      start = std::min(n_locs - 1, as_index((*starting_locs)[i]));
    else if (p.starting_locs_mode_relevance)
      start = relevance_start(par[i].stream, relevances);
    else
      start = static_cast<std::size_t>(rng::index_draw(par[i].stream, relevances.size()));
    // States are appended in agent order, so states[i] belongs to agent i; the start becomes home
    // and the first visit, and is recorded at start_ts.
    states.emplace_back(n_locs);
    states[i].home = start;
    states[i].visit(start);
    out.push(i, latitudes[start], longitudes[start], p.start_ts);
  }

  // The agent's next entry to decide; none when its diary is finished.
  auto next_entry = [&](const AgentParData& d) -> std::optional<std::size_t> {
    // Equivalent to diary_start + cursor >= diary_end, but arranged so neither side can wrap: the
    // first test keeps diary_end - cursor from going below zero.
    if (d.cursor > d.diary_end || d.diary_start >= d.diary_end - d.cursor) return std::nullopt;
    return d.diary_start + d.cursor;
  };
  auto step = [&](std::size_t a, std::int64_t window_end) {
    AgentParData& d = par[a];
    const GeoSimAgentState& me = states[a];
    for (;;) {
      const auto r = next_entry(d);
      // Entries at or after window_end wait for a later window.
      if (!r || diary.timestamps[*r] >= window_end) return;
      const std::int64_t now = diary.timestamps[*r];
      std::size_t destination = me.home;
      // An entry whose abs_locs is zero sends the agent home without any draws.
      if (diary.abs_locs[*r] != 0) {
        rng::Xoshiro256pp& s = d.stream;
        // Both uniforms are drawn before choosing, so every non-home entry consumes them whichever
        // branch is taken.
        const double u1 = rng::unit_draw(s);
        const double u2 = rng::unit_draw(s);
        // The exploration probability falls with the number of distinct visited locations; e.g.
        // rho 0.6, gamma 0.2 and 32 distinct give 0.6 * 32^-0.2 = 0.3. Counts below 1 are raised
        // to 1.
        const double p_explore = p.rho * std::pow(std::max(me.distinct_count(), 1.0), -p.gamma);
        const ContactCache cache = contacts_of(g, similarity, expiry, a);
        auto exploration = [&]() -> std::optional<std::size_t> {
          if (!rows) return distance_exploration(s, distances, relevances, me, d.scratch);
          const GravityRow row = rows->get(me.current);
          return explore_unvisited(s, *row, me.history.counts, me.home, me.current, d.scratch.candidates,
                                   d.scratch.cumulative, true);
        };
        // u1 < p_explore and u2 < alpha select the kind of action; when the chosen action yields
        // nothing, the agent stays at its current location.
        destination = choose_action(
                          u1 < p_explore, u2 < p.alpha,
                          [&](bool explore) {
                            return make_social_action(a, states, cache, explore, s, now, p.dt_update_mob_sim_s,
                                                      d.scratch);
                          },
                          exploration, [&] { return make_individual_return(me.history, s, d.scratch); })
                          .value_or(me.current);
      }
      // Moves are buffered, not applied, so this agent's state and every other agent's state stay
      // as they were at the window start for the whole window.
      d.window_moves.emplace_back(destination, now);
      ++d.cursor;
    }
  };

  std::vector<WindowMove> moves;
  std::int64_t t = p.start_ts;
  while (t < p.end_ts) {
    // Windows in which no agent has an entry change nothing: go straight to
    // the window of the earliest pending entry.
    std::optional<std::int64_t> earliest;
    for (const AgentParData& d : par)
      if (const auto r = next_entry(d)) earliest = std::min(earliest.value_or(diary.timestamps[*r]), diary.timestamps[*r]);
    // Stops once every diary is finished or the earliest pending entry falls at or after end_ts.
    if (!earliest || *earliest >= p.end_ts) break;
    if (*earliest > t) {
      // The gap may exceed the signed range (from a start near -2**63); t
      // plus whole windows of it stays at or below earliest, so add unsigned.
      const std::uint64_t gap = static_cast<std::uint64_t>(*earliest) - static_cast<std::uint64_t>(t);
      const auto window = static_cast<std::uint64_t>(p.indipendency_window_s);
      t = static_cast<std::int64_t>(static_cast<std::uint64_t>(t) + gap / window * window);
    }
    // The last window is cut at end_ts.
    const std::int64_t window_end = std::min(p.end_ts, later_by(t, p.indipendency_window_s));
    // Agents are stepped in blocks of 64; each step writes only its own par entry.
    parallel_ranges(n_agents, 64, [&](std::size_t begin, std::size_t end) {
      for (std::size_t a = begin; a < end; ++a) step(a, window_end);
    });
    moves.clear();
    for (std::size_t a = 0; a < n_agents; ++a) {
      // Moves are collected in agent order, so the stable sort keeps each agent's same-time moves
      // in decision order.
      for (const auto& [loc, time] : par[a].window_moves) moves.push_back({time, a, loc});
      par[a].window_moves.clear();
    }
    std::stable_sort(moves.begin(), moves.end(), [](const WindowMove& x, const WindowMove& y) {
      return x.time < y.time || (x.time == y.time && x.agent < y.agent);
    });
    // Moves are applied in (time, agent) order; the states updated here are what the next window's
    // decisions read.
    for (const WindowMove& m : moves) {
      states[m.agent].visit(m.location);
      out.push(m.agent, latitudes[m.location], longitudes[m.location], m.time);
    }
    t = window_end;
  }
  return out;
}

}  // namespace trakelo
