// The simplification methods, each appending the kept positions (ascending,
// always 0 and n-1) of a sequence of n >= 3 points to `kept`.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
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
