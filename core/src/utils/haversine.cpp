#include "utils/haversine.h"

#include <algorithm>

#include "utils/parallel.h"
#include "utils/result.h"

namespace trakelo {

void haversine_m_batch(std::span<const double> lat1, std::span<const double> lon1, std::span<const double> lat2,
                       std::span<const double> lon2, std::span<double> out_m) {
  parallel_ranges(out_m.size(), 4096, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) out_m[i] = haversine_km(lat1[i], lon1[i], lat2[i], lon2[i]) * 1000.0;
  });
}

namespace {
constexpr double kVectorRadiusM = 6335439.0;
constexpr double kVectorToKm = 0.001005614417564434;
}  // namespace

void adjacent_haversine_distances_into_km(std::span<const double> latitudes, std::span<const double> longitudes,
                                          std::size_t start, std::size_t end, std::span<double> out) {
  if (end < start + 2) return;
  if (end > latitudes.size() || end > longitudes.size()) internal_failure("row range outside coordinate columns");
  const std::size_t m = end - start;
  if (out.size() != m - 1) internal_failure("adjacent coordinate slices have matching lengths");
  // Radians and the cosine of each point once; each pair then needs two sines.
  double lat_prev = latitudes[start] * kDegToRad;
  double lon_prev = longitudes[start] * kDegToRad;
  double cos_prev = std::cos(lat_prev);
  for (std::size_t i = 1; i < m; ++i) {
    const double lat = latitudes[start + i] * kDegToRad;
    const double lon = longitudes[start + i] * kDegToRad;
    const double cos_lat = std::cos(lat);
    const double sl = std::sin((lat - lat_prev) * 0.5);
    const double sg = std::sin((lon - lon_prev) * 0.5);
    double a = sl * sl + cos_prev * cos_lat * sg * sg;
    a = std::clamp(a, 0.0, 1.0);
    out[i - 1] = 2.0 * std::atan2(std::sqrt(a), std::sqrt(1.0 - a)) * kVectorRadiusM * kVectorToKm;
    lat_prev = lat;
    lon_prev = lon;
    cos_prev = cos_lat;
  }
}

std::vector<double> adjacent_haversine_distances_km(std::span<const double> latitudes,
                                                    std::span<const double> longitudes, std::size_t start,
                                                    std::size_t end) {
  if (end < start + 2) return {};
  std::vector<double> out(end - start - 1, 0.0);
  adjacent_haversine_distances_into_km(latitudes, longitudes, start, end, out);
  return out;
}

}  // namespace trakelo
