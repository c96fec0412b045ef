// Pieces every agent simulator shares: the four-column trajectory result,
// index columns read as unsigned indices, the waiting-time law and its
// conversion to whole seconds, and the master seed of a call.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "utils/random.h"
#include "utils/result.h"

namespace trakelo {

// One row per position: uid (agent index + 1), latitude, longitude, time.
struct AgentTrajectories {
  std::vector<std::int64_t> uids;
  std::vector<double> latitudes, longitudes;
  std::vector<std::int64_t> times;

  void reserve(std::size_t k) {
    uids.reserve(k);
    latitudes.reserve(k);
    longitudes.reserve(k);
    times.reserve(k);
  }
  void resize(std::size_t k) {
    uids.resize(k);
    latitudes.resize(k);
    longitudes.resize(k);
    times.resize(k);
  }
  std::size_t size() const { return uids.size(); }
  void push(std::uint64_t agent, double lat, double lng, std::int64_t t) {
    uids.push_back(static_cast<std::int64_t>(agent + 1));
    latitudes.push_back(lat);
    longitudes.push_back(lng);
    times.push_back(t);
  }
};

// Per-agent columns gathered in agent order into one result (checked total).
AgentTrajectories concat_agent_trajectories(std::vector<AgentTrajectories>& parts);

// A caller's signed index column as unsigned indices, negatives read as 0.
std::vector<std::size_t> as_indices(std::span<const std::int64_t> values);
inline std::size_t as_index(std::int64_t v) { return v < 0 ? 0 : static_cast<std::size_t>(v); }

// ValueError for power-law parameters under which no draw could ever be
// accepted or a draw would not be a number (xmin, then the exponent, then
// the rate).
Status check_power_law_domain(double xmin, double exponent, double lambda, const char* exponent_message,
                              const char* rate_message);

// The truncated power-law wait in hours: exponent 1 + beta, rate 1 / tau.
struct WaitLaw {
  double xmin = 1.0, exponent = 1.0, lambda = 1.0;
  rng::TruncatedPowerLaw law{xmin, exponent, lambda};
  WaitLaw() = default;
  WaitLaw(double xmin_, double beta, double tau)
      : xmin(xmin_), exponent(1.0 + beta), lambda(1.0 / tau), law(xmin, exponent, lambda) {}
  // ValueError for parameters under which no wait could be accepted, a wait
  // would not be a number, or waits could be shorter than one second.
  Status check() const;
  double draw_hours(rng::Xoshiro256pp& s) const { return law.draw(s); }
  // Whole seconds, truncated toward zero; a negative or NaN product counts as
  // 0 and one beyond the 64-bit range as its maximum.
  std::int64_t draw_seconds(rng::Xoshiro256pp& s) const {
    const double p = draw_hours(s) * 3600.0;
    if (!(p > 0.0)) return 0;
    if (p >= 0x1.0p63) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(p);
  }
};

// t + d for d >= 0, held at the largest time instead of overflowing (such a
// time is never below an end time, so the agent stops).
inline std::int64_t later_by(std::int64_t t, std::int64_t d) {
  return t > std::numeric_limits<std::int64_t>::max() - d ? std::numeric_limits<std::int64_t>::max() : t + d;
}

// The caller's seed, or one fresh value from the operating system.
inline std::uint64_t master_seed_of(std::optional<std::uint64_t> seed) { return seed ? *seed : rng::entropy_seed(); }

// Position of the first cumulative weight strictly above total * u (an
// entry equal to the target is passed over, unlike rng::cdf_choice),
// clamped to the last position. `cumulative` is non-empty.
inline std::size_t cdf_sample(rng::Xoshiro256pp& s, std::span<const double> cumulative) {
  const double target = cumulative.back() * rng::unit_draw(s);
  const std::size_t k = static_cast<std::size_t>(
      std::upper_bound(cumulative.begin(), cumulative.end(), target) - cumulative.begin());
  return k < cumulative.size() - 1 ? k : cumulative.size() - 1;
}

// Agent state of the exploration and return rules: distinct visits in order
// of first visit and a count per location, cleared between agents.
struct VisitHistory {
  std::vector<std::size_t> visited;
  std::vector<std::uint32_t> counts;
  double total = 0.0;

  VisitHistory(std::size_t n_locations, std::size_t capacity) : counts(n_locations, 0) { visited.reserve(capacity); }
  void visit(std::size_t j) {
    if (counts[j] == 0) visited.push_back(j);
    ++counts[j];
    total += 1.0;
  }
  void clear() {
    for (std::size_t j : visited) counts[j] = 0;
    visited.clear();
    total = 0.0;
  }
  // A location never visited, uniformly (index_draw over their number, in
  // ascending order); none when every location is visited. Found from the
  // sorted visits rather than by listing every unvisited location.
  std::optional<std::size_t> draw_unvisited(rng::Xoshiro256pp& s, std::vector<std::size_t>& scratch) const {
    const std::size_t unvisited = counts.size() - visited.size();
    if (unvisited == 0) return std::nullopt;
    std::size_t r = static_cast<std::size_t>(rng::index_draw(s, unvisited));
    scratch.assign(visited.begin(), visited.end());
    std::sort(scratch.begin(), scratch.end());
    for (std::size_t v : scratch) {
      if (v > r) break;
      ++r;
    }
    return r;
  }
  // Preferential return excluding `skip`: a visited location other than
  // `skip` drawn in proportion to its count; none when no other visit exists.
  std::optional<std::size_t> return_excluding(rng::Xoshiro256pp& s, std::size_t skip) const {
    const double w = total - static_cast<double>(counts[skip]);
    if (!(w > 0.0)) return std::nullopt;
    const double target = w * rng::unit_draw(s);
    double sum = 0.0;
    std::optional<std::size_t> last;
    for (std::size_t j : visited) {
      if (j == skip) continue;
      sum += static_cast<double>(counts[j]);
      last = j;
      if (sum > target) return j;
    }
    return last;
  }
};

}  // namespace trakelo
