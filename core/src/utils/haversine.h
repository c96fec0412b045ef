// The one great-circle routine of the system (spherical Earth, mean radius
// 6371008.8 m). Every subsystem measures with these functions.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace trakelo {

inline constexpr double kDegToRad = 0.017453292519943295;
inline constexpr double kEarthRadiusM = 6371008.8;

// Kilometres between (lat1, lon1) and (lat2, lon2), degrees. The intermediate
// is clamped to 1 so nearly antipodal points give half the circumference
// instead of NaN from rounding; every other finite result is unaffected. NaN
// inputs give NaN.
inline double haversine_km(double lat1, double lon1, double lat2, double lon2) {
  const double s1 = std::sin(((lat2 - lat1) * kDegToRad) * 0.5);
  const double c1 = std::cos(lat1 * kDegToRad);
  const double c2 = std::cos(lat2 * kDegToRad);
  const double s2 = std::sin(((lon2 - lon1) * kDegToRad) * 0.5);
  double a = s1 * s1 + (c1 * c2) * (s2 * s2);
  if (a > 1.0) a = 1.0;
  const double c = std::asin(std::sqrt(a));
  return ((c + c) * kEarthRadiusM) / 1000.0;
}

// Metres, elementwise, over equal-length columns; computed on the pool.
void haversine_m_batch(std::span<const double> lat1, std::span<const double> lon1, std::span<const double> lat2,
                       std::span<const double> lon2, std::span<double> out_m);

// Kilometres between consecutive rows start..end-1 (end - start - 1 values,
// none for fewer than two rows). Uses the vector form: radians, sphere of
// 6335439 m, intermediate clamped to [0, 1], rescaled to the 6371008.8 m
// sphere; may differ from haversine_km in the last bits.
std::vector<double> adjacent_haversine_distances_km(std::span<const double> latitudes,
                                                    std::span<const double> longitudes, std::size_t start,
                                                    std::size_t end);
// The same into `out`, which must hold exactly end - start - 1 values.
void adjacent_haversine_distances_into_km(std::span<const double> latitudes, std::span<const double> longitudes,
                                          std::size_t start, std::size_t end, std::span<double> out);

}  // namespace trakelo
