// Gap interpolation: one point inserted `sampling_rate_s` seconds after the
// earlier point of every gap longer than `sampling_rate_s`, placed by a
// straight line, a natural cubic spline, a constant-jerk motion model bounded
// by a speed limit, or a random step around the straight-line position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "layout/group_rows.h"
#include "layout/per_row.h"
#include "trajectory/timed_groups.h"
#include "utils/random.h"
#include "utils/result.h"

namespace trakelo {

enum class InterpolationMethod : std::uint8_t { Linear = 0, CubicSpline = 1, Kinematic = 2, RandomWalk = 3 };

struct InterpolationSettings {
  double sampling_rate_s = 3600.0;
  double max_speed_kmh = 300.0;
  double step_std_km = 0.01;
  std::uint64_t seed = 0;
  InterpolationMethod method = InterpolationMethod::Linear;
};

// One user's points with the inserted ones (times in seconds).
struct UserTrack {
  std::vector<double> lat, lon, t;
};

// The users' tracks concatenated in group order; `group` is each point's
// group position in `ends`.
struct InterpolatedTracks {
  std::vector<double> lat, lon, t;
  std::vector<std::uint64_t> group;
};

void interpolate_user_slice(const PointsView& pts, const InterpolationSettings& s, rng::Xoshiro256pp& gen,
                            UserTrack& out);

// Second derivatives of the natural cubic spline through (t[i], y[i]),
// t strictly increasing, at least 3 knots (2 give zeros).
std::vector<double> natural_cubic_spline_second_derivatives(std::span<const double> t, std::span<const double> y);
double evaluate_cubic_spline(std::span<const double> t, std::span<const double> y, std::span<const double> m,
                             std::size_t segment, double x);

InterpolatedTracks flatten_per_user(std::vector<UserTrack>&& users);

Result<InterpolatedTracks> interpolate_trajectory_indexed_impl(const IndexedInput& in, const InterpolationSettings& s);
Result<InterpolatedTracks> interpolate_trajectory_presorted_impl(const PresortedInput& in,
                                                                 const InterpolationSettings& s);

}  // namespace trakelo
