/*
 * Checks the column lengths and the group layout shared by the timed kernels, and returns the
 * first failure as a Status.
 */
#include "trajectory/timed_groups.h"

#include "layout/validate.h"
#include "trajectory/messages.h"

namespace trakelo {

Status validate_timed_indexed(const IndexedInput& in) {
  if (in.latitudes.size() != in.longitudes.size()) return fail(msg::kLatLonLength);
  if (Status s = validate_indexed_ends(in.rows(), in.indices, in.ends); !s) return s;
  if (in.times.size() != in.rows()) return fail(msg::kSecondsLength);
  // An empty mask is accepted. A mask of any other length is raised as an internal failure, not
  // returned as a user message.
  if (!in.valid.empty() && in.valid.size() != in.rows()) internal_failure("valid-row mask of another length");
  return {};
}

Status validate_timed_presorted(std::span<const double> latitudes, std::span<const double> longitudes,
                                std::span<const double> times, std::span<const std::size_t> ends) {
  if (latitudes.size() != longitudes.size()) return fail(msg::kLatLonLength);
  if (Status s = validate_ends(latitudes.size(), ends); !s) return s;
  // The seconds column is checked after ends, so layout errors are reported first.
  if (times.size() != latitudes.size()) return fail(msg::kSecondsLength);
  return {};
}

}  // namespace trakelo
