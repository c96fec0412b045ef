// Every user's position at each of a shared list of query times: straight
// line between the two surrounding points or the nearer of them; queries
// outside the user's first..last time (and NaN queries) are not found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "layout/group_rows.h"
#include "layout/per_row.h"
#include "trajectory/timed_groups.h"
#include "utils/result.h"

namespace trakelo {

enum class QueryMethod { Linear, Nearest };

// Entry g * Q + k answers query k for group g.
struct QueryAnswers {
  std::vector<double> lat, lon;
  std::vector<std::uint8_t> found;
};

// One user's answers into lat/lon/found (each of the queries' length).
void query_user_slice(const PointsView& pts, std::span<const double> queries, QueryMethod method,
                      std::span<double> lat, std::span<double> lon, std::span<std::uint8_t> found);

Result<QueryAnswers> interpolate_at_indexed_impl(const IndexedInput& in, std::span<const double> queries,
                                                 QueryMethod method);
Result<QueryAnswers> interpolate_at_presorted_impl(const PresortedInput& in, std::span<const double> queries,
                                                   QueryMethod method);

}  // namespace trakelo
