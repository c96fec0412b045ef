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
  // Radians and cosines once per point; each pair then needs two sines.
  std::vector<double> rl(m), rg(m), cl(m);
  for (std::size_t i = 0; i < m; ++i) {
    rl[i] = latitudes[start + i] * kDegToRad;
    rg[i] = longitudes[start + i] * kDegToRad;
    cl[i] = std::cos(rl[i]);
  }
  for (std::size_t i = 0; i + 1 < m; ++i) {
    const double sl = std::sin((rl[i + 1] - rl[i]) * 0.5);
    const double sg = std::sin((rg[i + 1] - rg[i]) * 0.5);
    double a = sl * sl + cl[i] * cl[i + 1] * sg * sg;
    a = std::clamp(a, 0.0, 1.0);
    out[i] = 2.0 * std::atan2(std::sqrt(a), std::sqrt(1.0 - a)) * kVectorRadiusM * kVectorToKm;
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
