/*
 * Resamples timed trajectories per group: for each pair of consecutive points whose time gap
 * exceeds the sampling rate, it inserts one point tau seconds after the earlier point, then keeps
 * the later point. The inserted point is placed by a linear, natural cubic spline, constant-jerk
 * kinematic or random-walk rule. The spline and kinematic rules keep the linear point when they
 * cannot be applied. Groups run in parallel ranges, each with its own generator, and
 * flatten_per_user concatenates the per-group tracks with group labels.
 */
#include "trajectory/interpolate.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "utils/haversine.h"
#include "utils/helpers.h"

namespace trakelo {
namespace {

struct Point {
  double lat, lon, t;
};

// f is the fraction of the gap covered, e.g. tau 10 s over dt 40 s gives f 0.25, a quarter of the
// way along.
Point linear_point(const Point& prev, const Point& next, double tau, double dt) {
  const double f = tau / dt;
  return {prev.lat + (next.lat - prev.lat) * f, prev.lon + (next.lon - prev.lon) * f, prev.t + tau};
}

// Constant jerk over the gap, entering with the previous segment's velocity
// and leaving with the gap's mean velocity (one axis).
double kinematic_axis(double before, double prev, double next, double t_before, double t_prev, double dt,
                      double tau) {
  // Solves a·dt²/2 + j·dt³/6 = r (hit next's position) and a·dt + j·dt²/2 = w (reach the mean
  // velocity) by Cramer's rule; det equals dt⁴/12.
  const double v = (prev - before) / (t_prev - t_before);
  const double delta = next - prev;
  const double r = delta - v * dt;
  const double w = delta / dt - v;
  const double dt2 = dt * dt;
  const double det = (0.5 * dt2) * (0.5 * dt2) - dt * (dt * dt2 / 6.0);
  double a = 0.0, j = 0.0;
  // For a very small gap the determinant is near zero, so a and j stay zero and the result is a
  // straight extrapolation at v.
  if (!(std::fabs(det) < 1e-12)) {
    a = ((dt2 / 2.0) * r - (dt * dt2 / 6.0) * w) / det;
    j = ((dt2 / 2.0) * w - dt * r) / det;
  }
  return (prev + tau * v) + (tau * (tau * a)) * 0.5 + tau * (tau * (tau * j)) / 6.0;
}

// A random step of |z| * step_std_km kilometres along a uniform bearing.
void random_step(Point& p, double step_std_km, rng::Xoshiro256pp& gen) {
  // A non-positive spread leaves the linear point unchanged.
  if (step_std_km <= 0.0) return;
  const double u1 = rng::unit_draw(gen);
  const double u2 = rng::unit_draw(gen);
  const double u3 = rng::unit_draw(gen);
  const double bearing = 360.0 * u3 * kDegToRad;
  // Box–Muller normal draw; u1 is clamped so the log never sees zero.
  const double z = std::sqrt(-2.0 * std::log(std::max(u1, 1e-12))) * std::cos(2.0 * std::numbers::pi * u2);
  // Converts kilometres to an angular distance in radians on the sphere.
  const double delta = (step_std_km * std::fabs(z) * 1000.0) / kEarthRadiusM;
  const double phi1 = p.lat * kDegToRad, lambda1 = p.lon * kDegToRad;
  const double phi2 =
      std::asin(std::sin(phi1) * std::cos(delta) + std::cos(phi1) * std::sin(delta) * std::cos(bearing));
  const double lambda2 = lambda1 + std::atan2(std::sin(bearing) * std::sin(delta) * std::cos(phi1),
                                              std::cos(delta) - std::sin(phi1) * std::sin(phi2));
  p.lat = phi2 * (180.0 / std::numbers::pi);
  // Wraps longitude into [-180, 180), e.g. 190 gives (730 mod 360) − 180 = −170.
  p.lon = std::fmod(lambda2 * (180.0 / std::numbers::pi) + 540.0, 360.0) - 180.0;
}

// The knots and second derivatives of both coordinates' splines.
struct Splines {
  std::vector<double> t, lat, lon, m_lat, m_lon;
  bool usable() const { return t.size() >= 4; }
  void build(const PointsView& pts) {
    t.clear();
    lat.clear();
    lon.clear();
    for (std::size_t i = 0; i < pts.size(); ++i) {
      // Keeps only strictly increasing times, so duplicate or backward timestamps are dropped from
      // the knots.
      if (i > 0 && !(pts.t[i] > t.back())) continue;
      t.push_back(pts.t[i]);
      lat.push_back(pts.lat[i]);
      lon.push_back(pts.lon[i]);
    }
    if (!usable()) return;
    m_lat = natural_cubic_spline_second_derivatives(t, lat);
    m_lon = natural_cubic_spline_second_derivatives(t, lon);
  }
  // The spline point at t_prev + tau when t_prev is a knot with a successor.
  bool at(double t_prev, double tau, Point& p) const {
    const auto it = std::lower_bound(t.begin(), t.end(), t_prev);
    // If prev's time was dropped as a knot, no spline point is produced and the caller keeps the
    // linear point.
    if (it == t.end() || *it != t_prev) return false;
    const std::size_t j = static_cast<std::size_t>(it - t.begin());
    if (j + 1 >= t.size()) return false;
    const double x = t_prev + tau;
    p = {evaluate_cubic_spline(t, lat, m_lat, j, x), evaluate_cubic_spline(t, lon, m_lon, j, x), x};
    return true;
  }
};

template <class GroupPoints>
InterpolatedTracks interpolate_groups(std::size_t groups, const InterpolationSettings& s, GroupPoints&& points) {
  std::vector<UserTrack> users(groups);
  parallel_ranges(groups, 1, [&](std::size_t b, std::size_t e) {
    PointSequence seq;
    for (std::size_t g = b; g < e; ++g) {
      // Seeding by group index makes each group's draws independent of how the ranges are split
      // across threads.
      rng::Xoshiro256pp gen(s.seed + static_cast<std::uint64_t>(g));
      interpolate_user_slice(points(g, seq), s, gen, users[g]);
    }
  });
  return flatten_per_user(std::move(users));
}

}  // namespace

// Thomas algorithm for the tridiagonal system with zero second derivatives at both ends; fewer
// than three knots gives all zeros.
std::vector<double> natural_cubic_spline_second_derivatives(std::span<const double> t, std::span<const double> y) {
  const std::size_t m = t.size();
  std::vector<double> second(m, 0.0);
  if (m < 3) return second;
  std::vector<double> c(m, 0.0), d(m, 0.0);
  for (std::size_t i = 1; i + 1 < m; ++i) {
    const double h0 = t[i] - t[i - 1], h1 = t[i + 1] - t[i];
    const double rhs = 6.0 * ((y[i + 1] - y[i]) / h1 - (y[i] - y[i - 1]) / h0);
    const double pivot = 2.0 * (t[i + 1] - t[i - 1]) - h0 * c[i - 1];
    c[i] = h1 / pivot;
    d[i] = (rhs - h0 * d[i - 1]) / pivot;
  }
  // Back substitution from m−2 down to 1; both end entries stay zero.
  for (std::size_t i = m - 2; i >= 1; --i) second[i] = d[i] - c[i] * second[i + 1];
  return second;
}

double evaluate_cubic_spline(std::span<const double> t, std::span<const double> y, std::span<const double> m,
                             std::size_t j, double x) {
  const double h = t[j + 1] - t[j];
  // a and b are the weights of the interval's left and right knots and sum to one.
  const double a = (t[j + 1] - x) / h;
  const double b = (x - t[j]) / h;
  return a * y[j] + b * y[j + 1] + h * h * ((a * a * a - a) * m[j] + (b * b * b - b) * m[j + 1]) / 6.0;
}

void interpolate_user_slice(const PointsView& pts, const InterpolationSettings& s, rng::Xoshiro256pp& gen,
                            UserTrack& out) {
  const std::size_t n = pts.size();
  out.lat.clear();
  out.lon.clear();
  out.t.clear();
  if (n == 0) return;
  out.lat.reserve(n);
  out.lon.reserve(n);
  out.t.reserve(n);
  auto emit = [&](const Point& p) {
    out.lat.push_back(p.lat);
    out.lon.push_back(p.lon);
    out.t.push_back(p.t);
  };
  auto point = [&](std::size_t i) { return Point{pts.lat[i], pts.lon[i], pts.t[i]}; };
  const double tau = s.sampling_rate_s;
  InterpolationMethod method = s.method;
  Splines splines;
  if (method == InterpolationMethod::CubicSpline) {
    splines.build(pts);
    // With fewer than four distinct knots the whole slice falls back to linear.
    if (!splines.usable()) method = InterpolationMethod::Linear;
  }
  emit(point(0));
  for (std::size_t k = 1; k < n; ++k) {
    const Point prev = point(k - 1), next = point(k);
    const double dt = next.t - prev.t;
    // Only gaps strictly longer than tau get a point, and dt > 0 keeps the division defined even
    // when tau is not positive.
    if (dt > tau && dt > 0.0) {
      Point p = linear_point(prev, next, tau, dt);
      switch (method) {
        case InterpolationMethod::Linear: break;
        case InterpolationMethod::CubicSpline: splines.at(prev.t, tau, p); break;
        case InterpolationMethod::Kinematic: {
          // The previous segment's velocity needs two earlier points with increasing time.
          if (k < 2) break;
          const Point before = point(k - 2);
          if (!(prev.t > before.t)) break;
          const Point c{kinematic_axis(before.lat, prev.lat, next.lat, before.t, prev.t, dt, tau),
                        kinematic_axis(before.lon, prev.lon, next.lon, before.t, prev.t, dt, tau), prev.t + tau};
          // Speed in km/h implied by moving from prev to the candidate in tau seconds; a
          // non-finite or too-fast candidate is rejected in favour of the linear point.
          const double speed = haversine_km(prev.lat, prev.lon, c.lat, c.lon) / (tau / 3600.0);
          if (std::isfinite(speed) && speed <= s.max_speed_kmh) p = c;
          break;
        }
        case InterpolationMethod::RandomWalk: random_step(p, s.step_std_km, gen); break;
      }
      emit(p);
    }
    // Every input point is emitted, in input order, after its gap point.
    emit(next);
  }
}

// First sums the sizes so every output column is allocated once, then copies each group at its
// offset, labelled with its index g.
InterpolatedTracks flatten_per_user(std::vector<UserTrack>&& users) {
  std::size_t total = 0;
  for (const UserTrack& u : users) total += u.t.size();
  InterpolatedTracks out;
  out.lat.resize(total);
  out.lon.resize(total);
  out.t.resize(total);
  out.group.resize(total);
  std::size_t at = 0;
  for (std::size_t g = 0; g < users.size(); ++g) {
    UserTrack& u = users[g];
    std::copy(u.lat.begin(), u.lat.end(), out.lat.begin() + static_cast<std::ptrdiff_t>(at));
    std::copy(u.lon.begin(), u.lon.end(), out.lon.begin() + static_cast<std::ptrdiff_t>(at));
    std::copy(u.t.begin(), u.t.end(), out.t.begin() + static_cast<std::ptrdiff_t>(at));
    std::fill_n(out.group.begin() + static_cast<std::ptrdiff_t>(at), u.t.size(), static_cast<std::uint64_t>(g));
    at += u.t.size();
    // Releases each group's buffers once copied, so peak memory does not hold two full copies
    // until the end.
    u = UserTrack{};
  }
  return out;
}

Result<InterpolatedTracks> interpolate_trajectory_indexed_impl(const IndexedInput& in, const InterpolationSettings& s) {
  // An input that fails validation returns the error before any group is processed.
  if (Status st = validate_timed_indexed(in); !st) return fail(st.error());
  return interpolate_groups(in.groups(), s,
                            [&](std::size_t g, PointSequence& seq) { return indexed_group(in, g, seq); });
}

Result<InterpolatedTracks> interpolate_trajectory_presorted_impl(const PresortedInput& in,
                                                                 const InterpolationSettings& s) {
  if (Status st = validate_timed_presorted(in.latitudes, in.longitudes, in.times, in.ends); !st)
    return fail(st.error());
  return interpolate_groups(in.groups(), s, [&](std::size_t g, PointSequence&) { return in.group(g); });
}

}  // namespace trakelo
