// Per-user trajectory simplification: one keep flag per point of a group's
// point sequence, by one of seven methods.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "utils/helpers.h"

namespace trakelo {

struct IndexedInput;

enum class SimplifyMethod : std::uint8_t {
  DouglasPeucker,
  TopDownTimeRatio,
  MinDistance,
  MinTimeDelta,
  MaxDistance,
  ChanChin,
  ImaiIri,
};

struct SimplifySettings {
  double epsilon_km = 0.001;
  double min_distance_km = 0.01;
  double min_time_delta_s = 60.0;
  SimplifyMethod method = SimplifyMethod::DouglasPeucker;
};

// Reusable scratch for one task; run() writes n flags (1 = keep) for the n
// points given (latitudes and longitudes in degrees, times in seconds).
// Sequences of fewer than three points keep everything.
class Simplifier {
 public:
  explicit Simplifier(const SimplifySettings& settings) : s_(settings) {}
  void run(std::span<const double> lat, std::span<const double> lon, std::span<const double> t,
           std::span<std::uint8_t> flags);

 private:
  SimplifySettings s_;
  std::vector<double> x_, y_;
  std::vector<std::size_t> kept_;
};

std::vector<std::uint8_t> simplify_user_slice(std::span<const double> lat, std::span<const double> lon,
                                              std::span<const double> t, const SimplifySettings& settings);

// One byte per input row (1 = keep); packed by the caller.
std::vector<std::uint8_t> simplify_trajectory_indexed_impl(const IndexedInput& in, const SimplifySettings& settings);
// Pairs validated (start <= end <= every column's length, no overlap).
std::vector<std::uint8_t> simplify_trajectory_impl(std::size_t n, std::span<const double> lat,
                                                   std::span<const double> lon, std::span<const double> t,
                                                   std::span<const Range> ranges, const SimplifySettings& settings);

}  // namespace trakelo
