// The simplification methods, each appending the kept positions (ascending,
// always 0 and n-1) of a sequence of n >= 3 points to `kept`.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace trakelo::simplify {

// Points on the sequence's local plane, kilometres.
struct Plane {
  std::span<const double> x;
  std::span<const double> y;
  std::size_t size() const { return x.size(); }
};

inline double planar_length(double dx, double dy) { return std::sqrt(dx * dx + dy * dy); }

// Equirectangular projection around the mean latitude of the sequence.
void project(std::span<const double> lat, std::span<const double> lon, std::vector<double>& x,
             std::vector<double>& y);

// Top-down splitting of points 0..n-1 on an explicit stack: farthest(i, j)
// returns (distance, position) of the point strictly between i and j that
// the method measures farthest; the span splits there while that distance
// exceeds epsilon (never when it is NaN).
struct Split {
  double distance;
  std::size_t at;
};
template <class Farthest>
void split_top_down(std::size_t n, double epsilon, std::vector<std::size_t>& kept, Farthest&& farthest) {
  const std::size_t first = kept.size();
  kept.push_back(0);
  kept.push_back(n - 1);
  std::vector<std::pair<std::size_t, std::size_t>> stack{{0, n - 1}};
  while (!stack.empty()) {
    const auto [i, j] = stack.back();
    stack.pop_back();
    if (j <= i + 1) continue;
    const Split s = farthest(i, j);
    if (s.distance > epsilon) {
      kept.push_back(s.at);
      stack.push_back({i, s.at});
      stack.push_back({s.at, j});  // the later half is examined next
    }
  }
  std::sort(kept.begin() + static_cast<std::ptrdiff_t>(first), kept.end());
}

void douglas_peucker(const Plane& p, double epsilon, std::vector<std::size_t>& kept);
void top_down_time_ratio(const Plane& p, std::span<const double> t, double epsilon, std::vector<std::size_t>& kept);
void min_distance(std::span<const double> lat, std::span<const double> lon, double min_km,
                  std::vector<std::size_t>& kept);
void min_time_delta(std::span<const double> t, double min_s, std::vector<std::size_t>& kept);
void max_distance(const Plane& p, double epsilon, std::vector<std::size_t>& kept);
void chan_chin(const Plane& p, double epsilon, std::vector<std::size_t>& kept);
void imai_iri(const Plane& p, double epsilon, std::vector<std::size_t>& kept);

// Corridor test: the farthest position f >= a such that some beam from
// point a passes within epsilon of every point a+1..f.
std::size_t farthest_feasible_index(const Plane& p, std::size_t a, double epsilon);
// Greedy chain of corridor steps from 0 to n-1.
std::vector<std::size_t> forward_wedge_path(const Plane& p, double epsilon);

}  // namespace trakelo::simplify
