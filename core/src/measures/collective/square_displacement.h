// Squared great-circle displacement, and its mean over users between each
// user's first usable point and the last point reached within a time lag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "utils/result.h"

namespace trakelo {

// haversine_km of the two points, squared (km^2).
double square_displacement_km2(double lat0, double lng0, double lat_t, double lng_t);

// Indexed layout (`indices`, `ends`); `valid_rows` empty means every row is
// valid. Groups without a usable row are not counted; 0.0 when none is.
Result<double> mean_square_displacement_indexed(std::span<const double> latitudes,
                                                std::span<const double> longitudes,
                                                std::span<const double> timestamps_s,
                                                std::span<const std::uint8_t> valid_rows,
                                                std::span<const std::size_t> indices,
                                                std::span<const std::size_t> ends, double delta_s);

}  // namespace trakelo
