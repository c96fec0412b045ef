/*
 * Checks the indexed coordinate arguments and returns views into the caller's columns, plus a
 * copied ends vector and valid-row mask. The order is: coordinate types, equal lengths, index
 * columns, layout.
 */
#include "layout/coordinate_args.h"

#include "layout/validate.h"

namespace trakelo::py {

IndexedCoordinateViews indexed_coordinates_in_place(const ImportedArray& latitudes, const ImportedArray& longitudes,
                                                    const ImportedArray& indices, const ImportedArray& ends) {
  const ColumnView& lat = as_nullable_f64_array(latitudes, "latitudes");
  const ColumnView& lon = as_nullable_f64_array(longitudes, "longitudes");
  if (lat.size() != lon.size()) raise_value_error(msg::kLatLonLength);
  IndexedCoordinateViews in;
  const std::span<const std::uint64_t> idx = as_u64_slice(indices);
  // The UInt64 buffer is viewed as size_t without copying.
  in.indices = {reinterpret_cast<const std::size_t*>(idx.data()), idx.size()};
  in.ends = as_slice(ends);
  validate_indexed_ends(lat.size(), in.indices, in.ends);
  // The mask combines the validity of both coordinate columns.
  in.valid_rows = arrow_valid_rows({&lat, &lon});
  in.latitudes = f64_values(lat);
  in.longitudes = f64_values(lon);
  return in;
}

}  // namespace trakelo::py
