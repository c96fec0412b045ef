// The one great-circle routine of the system (spherical Earth, mean radius
// 6371008.8 m). Every subsystem measures with these functions; they share one
// vectorised kernel (haversine_kernel.cpp), so a pair gives the same bits
// through any of them, at any lane width and on any thread.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace trakelo {

inline constexpr double kDegToRad = 0.017453292519943295;
inline constexpr double kEarthRadiusM = 6371008.8;

// Kilometres between (lat1, lon1) and (lat2, lon2), degrees. The haversine
// intermediate never exceeds 1, so nearly antipodal points give half the
// circumference instead of NaN from rounding. NaN or infinite inputs give NaN.
double haversine_km(double lat1, double lon1, double lat2, double lon2);

// Metres, elementwise, over equal-length columns (haversine_km * 1000);
// computed on the pool.
void haversine_m_batch(std::span<const double> lat1, std::span<const double> lon1, std::span<const double> lat2,
                       std::span<const double> lon2, std::span<double> out_m);

// Kilometres, elementwise, over equal-length columns (out.size() values),
// on the calling thread: each exactly haversine_km of its pair.
void haversine_km_into(std::span<const double> lat1, std::span<const double> lon1, std::span<const double> lat2,
                       std::span<const double> lon2, std::span<double> out);

// Kilometres from (lat, lon) to each point of the columns, the single point
// first in every pair, each multiplied by `scale`; on the calling thread (a
// caller cutting a matrix into rows parallelises by rows). Without a scale
// every value is exactly haversine_km of its pair.
void haversine_from_point_into_km(double lat, double lon, std::span<const double> latitudes,
                                  std::span<const double> longitudes, std::span<double> out, double scale = 1.0);

// Kilometres between consecutive rows start..end-1 (end - start - 1 values,
// none for fewer than two rows), each exactly haversine_km of the pair.
std::vector<double> adjacent_haversine_distances_km(std::span<const double> latitudes,
                                                    std::span<const double> longitudes, std::size_t start,
                                                    std::size_t end);
// The same into `out`, which must hold exactly end - start - 1 values.
void adjacent_haversine_distances_into_km(std::span<const double> latitudes, std::span<const double> longitudes,
                                          std::size_t start, std::size_t end, std::span<double> out);

}  // namespace trakelo
