/*
 * Smooths each group's positions with a Kalman filter and an RTS backward pass, applied separately
 * to the two axes of a flat projection. smooth_slice projects a sequence to kilometres, runs
 * kalman_smooth_1d on x and then on y with one shared scratch, and projects back. SmoothKernel
 * wraps it for the per-row drivers, which write LatLon pairs that split turns into columns. Both
 * entry points validate first, then give the drivers a factory so each task gets its own kernel
 * and scratch.
 */
#include "trajectory/smooth.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "layout/validate.h"

namespace trakelo {
namespace {

constexpr double kRadiusKm = 6371.0088;
constexpr double kDeg = 0.017453292519943295;
constexpr double kInvDeg = 57.29577951308232;
// This is the smallest time step the filter uses, so repeated or decreasing times still give a
// valid transition.
constexpr double kMinGapS = 0.000001;

struct LatLon {
  double lat, lon;
};

// A per-task smoother with its scratch, writing one LatLon per point.
struct SmoothKernel {
  // Every kernel reads the same settings through this pointer.
  const SmoothSettings* s;
  std::vector<double> lat, lon;
  SmoothScratch scratch;
  void operator()(const PointsView& pts, std::span<LatLon> out) {
    lat.resize(pts.size());
    lon.resize(pts.size());
    smooth_slice(pts, *s, lat, lon, scratch);
    for (std::size_t i = 0; i < pts.size(); ++i) out[i] = {lat[i], lon[i]};
  }
};

SmoothedTracks split(const std::vector<LatLon>& v) {
  SmoothedTracks out;
  out.lat.resize(v.size());
  out.lon.resize(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    out.lat[i] = v[i].lat;
    out.lon[i] = v[i].lon;
  }
  return out;
}

}  // namespace

void kalman_smooth_1d(std::span<const double> z, std::span<const double> t, double q, double r,
                      std::vector<FilterStep>& steps, std::span<double> out) {
  const std::size_t m = z.size();
  steps.resize(m);
  FilterStep& first = steps[0];
  // The first state is the first observation with zero velocity. Its position variance is the
  // measurement variance r and its velocity variance is 1e6, so the early steps let the data fix
  // the velocity.
  first = FilterStep{{{r, 0.0}, {0.0, 1000000.0}}, {{r, 0.0}, {0.0, 1000000.0}}, {{1.0, 0.0}, {0.0, 1.0}},
                     {z[0], 0.0}, {z[0], 0.0}};
  for (std::size_t i = 1; i < m; ++i) {
    const FilterStep& b = steps[i - 1];
    FilterStep& c = steps[i];
    const double dt = std::fmax(t[i] - t[i - 1], kMinGapS);
    c.f[0][0] = 1.0;
    c.f[0][1] = dt;
    c.f[1][0] = 0.0;
    c.f[1][1] = 1.0;
    const double dt2 = dt * dt;
    // This is the process noise of white acceleration with variance rate q: q * [[dt^3/3, dt^2/2],
    // [dt^2/2, dt]].
    const double q00 = q * (dt2 * dt / 3.0), q01 = q * (dt2 / 2.0), q11 = q * dt;
    c.x_pred[0] = b.x_filt[0] + dt * b.x_filt[1];
    c.x_pred[1] = b.x_filt[1];
    // F P F' with F = [[1, dt], [0, 1]], element by element.
    const double(&p)[2][2] = b.p_filt;
    const double fp00 = p[0][0] + dt * p[1][0], fp01 = p[0][1] + dt * p[1][1];
    const double fp10 = p[1][0], fp11 = p[1][1];
    c.p_pred[0][0] = fp00 + fp01 * dt + q00;
    c.p_pred[0][1] = fp01 + q01;
    c.p_pred[1][0] = fp10 + fp11 * dt + q01;
    c.p_pred[1][1] = fp11 + q11;
    // Only the position is observed, so the innovation variance is P_pred[0][0] + r and the gain
    // is the first column of P_pred divided by it.
    const double s = c.p_pred[0][0] + r;
    if (s == 0.0) {
      // Prediction and observation both exact (no noise at all): the update
      // would divide 0 by 0, so the observation is kept as it stands.
      c.x_filt[0] = z[i];
      c.x_filt[1] = c.x_pred[1];
      std::copy(&c.p_pred[0][0], &c.p_pred[0][0] + 4, &c.p_filt[0][0]);
      continue;
    }
    const double k0 = c.p_pred[0][0] / s, k1 = c.p_pred[1][0] / s;
    const double e = z[i] - c.x_pred[0];
    c.x_filt[0] = c.x_pred[0] + k0 * e;
    c.x_filt[1] = c.x_pred[1] + k1 * e;
    // P_filt = (I - K H) P_pred with H = [1, 0].
    c.p_filt[0][0] = (1.0 - k0) * c.p_pred[0][0];
    c.p_filt[0][1] = (1.0 - k0) * c.p_pred[0][1];
    c.p_filt[1][0] = c.p_pred[1][0] - k1 * c.p_pred[0][0];
    c.p_filt[1][1] = c.p_pred[1][1] - k1 * c.p_pred[0][1];
  }
  // The backward pass starts from the last filtered state, which is already the smoothed one.
  double xs0 = steps[m - 1].x_filt[0], xs1 = steps[m - 1].x_filt[1];
  out[m - 1] = xs0;
  for (std::size_t j = m - 1; j-- > 0;) {
    const FilterStep& cur = steps[j];
    const FilterStep& nx = steps[j + 1];
    const double(&p)[2][2] = cur.p_filt;
    const double(&f)[2][2] = nx.f;
    // A = P F'.
    const double a00 = p[0][0] * f[0][0] + p[0][1] * f[0][1], a01 = p[0][0] * f[1][0] + p[0][1] * f[1][1];
    const double a10 = p[1][0] * f[0][0] + p[1][1] * f[0][1], a11 = p[1][0] * f[1][0] + p[1][1] * f[1][1];
    const double(&pp)[2][2] = nx.p_pred;
    // The gain G = P_filt F' P_pred^-1 uses an explicit 2x2 inverse. When P_pred is nearly
    // singular, G stays zero and the smoothed value equals the filtered one.
    const double d = pp[0][0] * pp[1][1] - pp[0][1] * pp[1][0];
    double i00 = 0.0, i01 = 0.0, i10 = 0.0, i11 = 0.0;
    if (!(std::fabs(d) < 1e-15)) {
      i00 = pp[1][1] / d;
      i01 = -pp[0][1] / d;
      i10 = -pp[1][0] / d;
      i11 = pp[0][0] / d;
    }
    const double g00 = a00 * i00 + a01 * i10, g01 = a00 * i01 + a01 * i11;
    const double g10 = a10 * i00 + a11 * i10, g11 = a10 * i01 + a11 * i11;
    // The smoothed state is the filtered state plus G times (next smoothed - next predicted).
    const double d0 = xs0 - nx.x_pred[0], d1 = xs1 - nx.x_pred[1];
    const double n0 = cur.x_filt[0] + (g00 * d0 + g01 * d1);
    const double n1 = cur.x_filt[1] + (g10 * d0 + g11 * d1);
    xs0 = n0;
    xs1 = n1;
    out[j] = xs0;
  }
}

void smooth_slice(const PointsView& pts, const SmoothSettings& s, std::span<double> lat_out,
                  std::span<double> lon_out, SmoothScratch& scratch) {
  const std::size_t m = pts.size();
  if (m <= 1) {
    std::copy(pts.lat.begin(), pts.lat.end(), lat_out.begin());
    std::copy(pts.lon.begin(), pts.lon.end(), lon_out.begin());
    return;
  }
  double sum = 0.0;
  for (double v : pts.lat) sum += v;
  // Longitudes are scaled by the cosine of the mean latitude. A mean latitude of 60 degrees halves
  // the east-west scale, and the same c undoes the scaling below.
  const double c = std::cos(sum / static_cast<double>(m) * kDeg);
  auto& [x, y, xs, ys, steps] = scratch;
  x.resize(m);
  y.resize(m);
  xs.resize(m);
  ys.resize(m);
  for (std::size_t i = 0; i < m; ++i) {
    x[i] = pts.lon[i] * kDeg * kRadiusKm * c;
    y[i] = pts.lat[i] * kDeg * kRadiusKm;
  }
  const double q = s.process_noise_std_km * s.process_noise_std_km;
  const double r = s.measurement_noise_std_km * s.measurement_noise_std_km;
  // x must be smoothed before y because both calls overwrite steps. The results are kept apart in
  // xs and ys.
  kalman_smooth_1d(x, pts.t, q, r, steps, xs);
  kalman_smooth_1d(y, pts.t, q, r, steps, ys);
  for (std::size_t i = 0; i < m; ++i) {
    lat_out[i] = ys[i] / kRadiusKm * kInvDeg;
    lon_out[i] = xs[i] / (c * kRadiusKm) * kInvDeg;
  }
}

Result<SmoothedTracks> smooth_trajectory_indexed_impl(const IndexedInput& in, const SmoothSettings& s) {
  if (Status st = validate_timed_indexed(in); !st) return fail(st.error());
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // Rows outside every group, and rows left out, keep the NaN fill.
  return split(indexed_per_row<LatLon>(in, LatLon{nan, nan}, LatLon{nan, nan}, [&] { return SmoothKernel{&s, {}, {}, {}}; }));
}

Result<SmoothedTracks> smooth_trajectory_presorted_impl(const PresortedInput& in, const SmoothSettings& s) {
  if (Status st = validate_timed_presorted(in.latitudes, in.longitudes, in.times, in.ends); !st)
    return fail(st.error());
  const std::size_t n = in.ends.empty() ? 0 : in.ends.back();
  std::vector<Range> ranges;
  ranges.reserve(in.ends.size());
  // These are each group's position ranges in the concatenated columns. n, the last end, is the
  // output length.
  for (std::size_t g = 0; g < in.ends.size(); ++g) ranges.push_back(positions_from_ends(in.ends, g));
  return split(presorted_per_row<LatLon>(n, in.latitudes, in.longitudes, in.times, ranges, LatLon{0.0, 0.0},
                                         [&] { return SmoothKernel{&s, {}, {}, {}}; }));
}

}  // namespace trakelo
