/*
 * Simulates DITRAS agents. Each agent's move times, and whether it stays home, come from its slice
 * of an activity diary. A move away from home either explores an unvisited location drawn from the
 * gravity row of the current one or returns to a visited place. All inputs are validated first.
 * Each agent's row count is then summed into offsets, so that one preallocated output can be
 * filled in parallel, with each agent writing only its own range. Every agent draws from streams
 * seeded by the master seed and its own index.
 */
#include "models/ditras.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "models/agent_messages.h"
#include "models/gravity_rows.h"
#include "utils/memory_fit.h"
#include "utils/parallel.h"

namespace trakelo {

std::optional<std::size_t> explore_unvisited(rng::Xoshiro256pp& s, std::span<const double> row,
                                             std::span<const std::uint32_t> counts, std::size_t home,
                                             std::size_t exclude, std::vector<std::size_t>& candidates,
                                             std::vector<double>& cumulative, bool sample_above) {
  // An empty row has no locations to draw from.
  if (row.empty()) return std::nullopt;
  auto eligible = [&](std::size_t j) { return j != home && j != exclude && counts[j] == 0; };
  // The row is cumulative, so its last entry is the total weight. A zero, negative or non-finite
  // total skips the rejection draws and goes straight to the filtered scan.
  const double total = row.back();
  if (total > 0.0 && std::isfinite(total)) {
    // Up to 16 cheap draws from the whole row are tried before the O(n) scan. This pays off when
    // most of the weight lies on eligible locations.
    for (int attempt = 0; attempt < 16; ++attempt) {
      const std::size_t j = rng::cdf_choice(s, row);
      if (eligible(j)) return j;
    }
  }
  candidates.clear();
  cumulative.clear();
  double sum = 0.0, previous = 0.0;
  for (std::size_t j = 0; j < row.size(); ++j) {
    // Each location's own weight is the step between consecutive cumulative entries, e.g. row
    // {0.2, 0.5, 0.5, 1.0} gives 0.2, 0.3, 0, 0.5. Zero and non-finite steps are dropped, so they
    // can never be picked.
    const double w = row[j] - previous;
    previous = row[j];
    if (eligible(j) && w > 0.0 && std::isfinite(w)) {
      sum += w;
      candidates.push_back(j);
      cumulative.push_back(sum);
    }
  }
  if (candidates.empty()) return std::nullopt;
  // The draw indexes the rebuilt cumulative list, so it maps back through candidates rather than
  // into the original row.
  return candidates[sample_above ? cdf_sample(s, cumulative) : rng::cdf_choice(s, cumulative)];
}

namespace {

struct DitrasThreadState {
  VisitHistory history;
  std::vector<std::size_t> candidates;
  std::vector<double> cumulative;
  // There is one state per worker range, reused by each of its agents. The history is cleared
  // after every agent.
  explicit DitrasThreadState(std::size_t n) : history(n, 200) {
    candidates.reserve(200);
    cumulative.reserve(200);
  }
};

}  // namespace

Status check_diary_range(const DiaryInput& diary, std::size_t start, std::size_t end) {
  if (start > end || end > diary.timestamps.size()) return fail(msg::kDiaryRangesTimestamps);
  if (end > diary.abs_locs.size()) return fail(msg::kDiaryRangesAbsLocs);
  return Status::success();
}

Result<AgentTrajectories> simulate_ditras_agents_impl(std::span<const double> latitudes,
                                                      std::span<const double> longitudes,
                                                      std::span<const double> relevances, const DiaryInput& diary,
                                                      const DitrasParams& p,
                                                      std::optional<std::span<const std::int64_t>> starting_locs) {
  if (longitudes.size() != latitudes.size()) return fail(msg::same_length_as_coordinates("longitudes"));
  if (relevances.size() != longitudes.size()) return fail(msg::same_length_as_coordinates("relevances"));
  // Only the first n_agents diary ranges are read, and any extra ranges are ignored.
  if (diary.starts.size() < p.n_agents || diary.ends.size() < p.n_agents)
    return fail(msg::diary_ranges_at_least(p.n_agents));
  if (starting_locs && starting_locs->size() < p.n_agents) return fail(msg::starting_locs_at_least(p.n_agents));
  const std::size_t n_agents = static_cast<std::size_t>(p.n_agents);
  for (std::size_t k = 0; k < n_agents; ++k) {
    if (Status s = check_diary_range(diary, as_index(diary.starts[k]), as_index(diary.ends[k])); !s)
      return fail(s.error());
  }
  const std::size_t n = latitudes.size();
  // Empty inputs return only after every range has been validated, so malformed ranges still fail.
  if (n == 0 || n_agents == 0) return AgentTrajectories{};
  const std::uint64_t master = master_seed_of(p.master_seed);
  const CachedGravityOdRows rows(latitudes, longitudes, relevances, p.gravity);

  // Rows per agent: the start, then the entries after the first up to the
  // first one at or after end_ts.
  std::vector<std::size_t> offsets(n_agents + 1, 0);
  for (std::size_t k = 0; k < n_agents; ++k) {
    const std::size_t s = as_index(diary.starts[k]), e = as_index(diary.ends[k]);
    std::size_t r = 1;
    // The bounds and the end_ts test here must match the emission loop exactly, or an agent would
    // overrun or underfill its slice. E.g. s=10, e=14, with timestamps 11 and 12 before end_ts and
    // 13 not, gives r=3.
    for (std::size_t i = s + 1; i < e && diary.timestamps[i] < p.end_ts; ++i) ++r;
    // An overflow of the running total is treated as an allocation failure.
    if (offsets[k] > std::numeric_limits<std::size_t>::max() - r) throw std::bad_alloc();
    offsets[k + 1] = offsets[k] + r;
  }
  require_fits_in_memory(offsets.back(), 32);
  AgentTrajectories out;
  out.resize(offsets.back());

  parallel_ranges(n_agents, 16, [&](std::size_t begin, std::size_t end) {
    DitrasThreadState st(n);
    VisitHistory& h = st.history;
    for (std::size_t k = begin; k < end; ++k) {
      std::size_t home;
      if (starting_locs) {
        // A given starting location is clamped so that oversized codes map to the last location.
        home = std::min(n - 1, as_index((*starting_locs)[k]));
      } else {
        // The home draw uses its own stream, so stream s starts the same whether or not
        // starting_locs is given.
        rng::Xoshiro256pp start(rng::start_location_seed(master, k));
        home = static_cast<std::size_t>(rng::index_draw(start, n));
      }
      rng::Xoshiro256pp s(rng::agent_stream_seed(master, k));
      std::size_t o = offsets[k];
      auto emit = [&](std::size_t loc, std::int64_t t) {
        // Agent ids in the output are 1-based.
        out.uids[o] = static_cast<std::int64_t>(k + 1);
        out.latitudes[o] = latitudes[loc];
        out.longitudes[o] = longitudes[loc];
        out.times[o] = t;
        ++o;
        // Every emitted location, home included, is counted in the history that later
        // explore/return choices read.
        h.visit(loc);
      };
      emit(home, p.start_ts);
      std::size_t cur = home;
      const std::size_t first = as_index(diary.starts[k]), last = as_index(diary.ends[k]);
      for (std::size_t i = first + 1; i < last && diary.timestamps[i] < p.end_ts; ++i) {
        std::size_t loc = home;
        // A zero abs_locs entry keeps the agent at home, and any other value sends it elsewhere.
        if (diary.abs_locs[i] != 0) {
          const std::size_t visited = h.visited.size();
          bool explore;
          // The agent always explores when only home is visited and never once all n are visited.
          // Otherwise it explores with probability rho * visited^-gamma, e.g. rho 0.6, gamma 0.21,
          // 4 visited gives about 0.448.
          if (visited == 1) explore = true;
          else if (visited >= n) explore = false;
          else explore = rng::unit_draw(s) <= p.rho * std::pow(static_cast<double>(visited), -p.gamma);
          auto gravity = [&]() {
            const GravityRow row = rows.get(cur);
            // Home is passed as both home and exclude, so home is the only barred location besides
            // the visited ones.
            return explore_unvisited(s, *row, h.counts, home, home, st.candidates, st.cumulative, false);
          };
          auto back = [&]() { return h.return_excluding(s, home); };
          // If the chosen action finds nothing, the other one is tried, then any unvisited
          // location. Failing all three, the agent stays at cur.
          std::optional<std::size_t> found = explore ? gravity() : back();
          if (!found) found = explore ? back() : gravity();
          if (!found) found = h.draw_unvisited(s, st.candidates);
          loc = found.value_or(cur);
        }
        emit(loc, diary.timestamps[i]);
        cur = loc;
      }
      h.clear();
    }
  });
  return out;
}

}  // namespace trakelo
