#include "measures/collective/square_displacement.h"

#include "layout/group_rows.h"
#include "layout/validate.h"
#include "measures/collective/messages.h"
#include "utils/haversine.h"

namespace trakelo {

double square_displacement_km2(double lat0, double lng0, double lat_t, double lng_t) {
  const double d = haversine_km(lat0, lng0, lat_t, lng_t);
  return d * d;
}

Result<double> mean_square_displacement_indexed(std::span<const double> latitudes,
                                                std::span<const double> longitudes,
                                                std::span<const double> timestamps_s,
                                                std::span<const std::uint8_t> valid_rows,
                                                std::span<const std::size_t> indices,
                                                std::span<const std::size_t> ends, double delta_s) {
  if (latitudes.size() != longitudes.size()) return fail(msg::kLatLonLength);
  if (Status s = validate_indexed_ends(latitudes.size(), indices, ends); !s) return fail(s.error());
  if (timestamps_s.size() != latitudes.size()) return fail(msg::kDisplacementSecondsLength);
  if (!valid_rows.empty() && valid_rows.size() != latitudes.size())
    internal_failure("valid-row mask and coordinates have matching lengths");
  const IndexedRows layout{indices, ends, latitudes.size()};
  const UsableRow usable{latitudes, longitudes, valid_rows, timestamps_s};
  double sum = 0.0;
  std::size_t counted = 0;
  for (std::size_t g = 0; g < layout.groups(); ++g) {
    bool have_ref = false;
    std::size_t ref = 0, lag = 0;
    double limit = 0.0;
    layout.walk(
        g, false,
        [&](std::size_t r) {
          if (!usable(r)) return true;
          if (!have_ref) {
            have_ref = true;
            ref = lag = r;
            limit = delta_s + timestamps_s[r];
          }
          // A NaN limit stops at the reference row as a negative lag does.
          if (!(timestamps_s[r] <= limit)) return false;
          lag = r;
          return true;
        },
        usable);
    if (!have_ref) continue;
    ++counted;
    // A group whose lag point is its reference adds 0 and still counts.
    if (lag != ref) sum += square_displacement_km2(latitudes[ref], longitudes[ref], latitudes[lag], longitudes[lag]);
  }
  return counted == 0 ? 0.0 : sum / static_cast<double>(counted);
}

}  // namespace trakelo
