#include "models/agents.h"

#include "models/agent_messages.h"
#include "utils/memory_fit.h"
#include "utils/parallel.h"

namespace trakelo {

AgentTrajectories concat_agent_trajectories(std::vector<AgentTrajectories>& parts) {
  std::vector<std::size_t> offsets(parts.size() + 1, 0);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].size() > std::numeric_limits<std::size_t>::max() - offsets[i]) throw std::bad_alloc();
    offsets[i + 1] = offsets[i] + parts[i].size();
  }
  require_fits_in_memory(offsets.back(), 32);
  AgentTrajectories out;
  out.resize(offsets.back());
  parallel_ranges(parts.size(), 64, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      AgentTrajectories& p = parts[i];
      const std::size_t o = offsets[i];
      std::copy(p.uids.begin(), p.uids.end(), out.uids.begin() + o);
      std::copy(p.latitudes.begin(), p.latitudes.end(), out.latitudes.begin() + o);
      std::copy(p.longitudes.begin(), p.longitudes.end(), out.longitudes.begin() + o);
      std::copy(p.times.begin(), p.times.end(), out.times.begin() + o);
      p = AgentTrajectories{};
    }
  });
  return out;
}

std::vector<std::size_t> as_indices(std::span<const std::int64_t> values) {
  std::vector<std::size_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = as_index(values[i]);
  return out;
}

Status check_power_law_domain(double xmin, double exponent, double lambda, const char* exponent_message,
                              const char* rate_message) {
  if (!(xmin > 0.0) || !std::isfinite(xmin)) return fail(msg::kXminNotPositive);
  if (!std::isfinite(exponent)) return fail(exponent_message);
  // The longest excursion, -ln(2^-52) / lambda (about 36.04 / lambda), must
  // stay finite, or a draw would be infinite or never accepted.
  if (!(lambda > 0.0) || !std::isfinite(lambda) || !std::isfinite(xmin + 37.0 * (1.0 / lambda)))
    return fail(rate_message);
  return Status::success();
}

Status WaitLaw::check() const {
  // Waits are whole seconds and every wait is at least xmin: one second at the
  // least keeps the clock moving, so rows and time follow the window.
  if (xmin > 0.0 && std::isfinite(xmin) && !(xmin * 3600.0 >= 1.0)) return fail(msg::kXminBelowOneSecond);
  return check_power_law_domain(xmin, exponent, lambda, msg::kBetaNotFinite, msg::kTauNotPositive);
}

}  // namespace trakelo
