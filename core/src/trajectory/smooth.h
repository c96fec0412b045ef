// Kalman smoothing: a constant-velocity Kalman filter and a Rauch-Tung-
// Striebel backward pass on each axis of a local flat projection (mean
// latitude, sphere of 6371.0088 km), per user.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "layout/group_rows.h"
#include "layout/per_row.h"
#include "trajectory/timed_groups.h"
#include "utils/result.h"

namespace trakelo {

struct SmoothSettings {
  double process_noise_std_km = 0.05;
  double measurement_noise_std_km = 0.1;
};

struct SmoothedTracks {
  std::vector<double> lat, lon;
};

// One forward step, kept for the backward pass.
struct FilterStep {
  double p_pred[2][2];
  double p_filt[2][2];
  double f[2][2];
  double x_pred[2];
  double x_filt[2];
};

// Smoothed values of z (km) at times t (seconds) with process variance q and
// measurement variance r; `steps` is reusable scratch. m >= 2.
void kalman_smooth_1d(std::span<const double> z, std::span<const double> t, double q, double r,
                      std::vector<FilterStep>& steps, std::span<double> out);

// Buffers one task reuses from sequence to sequence.
struct SmoothScratch {
  std::vector<double> x, y, xs, ys;
  std::vector<FilterStep> steps;
};

// One sequence's smoothed latitudes and longitudes (unchanged for m <= 1).
void smooth_slice(const PointsView& pts, const SmoothSettings& s, std::span<double> lat_out,
                  std::span<double> lon_out, SmoothScratch& scratch);

// n values per output; rows of no group or left out stay NaN.
Result<SmoothedTracks> smooth_trajectory_indexed_impl(const IndexedInput& in, const SmoothSettings& s);
// The groups' results concatenated in group order (the last end's length).
Result<SmoothedTracks> smooth_trajectory_presorted_impl(const PresortedInput& in, const SmoothSettings& s);

}  // namespace trakelo
