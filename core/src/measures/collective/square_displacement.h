// Squared great-circle displacement, and its mean over users between each
// user's first usable point and the last point reached within a time lag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "layout/group_rows.h"
#include "utils/result.h"

namespace trakelo {

// haversine_km of the two points, squared (km^2).
double square_displacement_km2(double lat0, double lng0, double lat_t, double lng_t);

// Indexed layout (`indices`, `ends`) over the columns of `rows`, read in
// place: every row number is checked where it is used. Groups without a
// usable row are not counted; 0.0 when none is.
Result<double> mean_square_displacement_indexed(const UsableMsRow& rows, std::span<const std::size_t> indices,
                                                std::span<const std::size_t> ends, double delta_s);

}  // namespace trakelo
