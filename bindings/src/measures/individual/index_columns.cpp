/*
 * Builds owned copies of index and time columns in buffers reserved through reserve_in_huge_pages,
 * and prepares the indexed coordinate signature. Coordinate types and lengths are checked first.
 * Then indices and ends are copied and validated against the row count, and only after that are
 * the valid-row mask and coordinate spans taken. The index copies are owned vectors, while the
 * coordinate fields stay non-owning spans from the column views.
 */
#include "measures/individual/index_columns.h"

#include <limits>

#include "measures/individual/huge_pages.h"

namespace trakelo::py {

std::vector<std::size_t> copy_index_column(const ImportedArray& a) {
  const std::span<const std::uint64_t> v = as_u64_slice(a);
  std::vector<std::size_t> out;
  // Reserving first lets assign fill the buffer without reallocating out of it.
  reserve_in_huge_pages(out, v.size());
  out.assign(v.begin(), v.end());
  return out;
}

std::vector<double> seconds_from_ms(std::span<const std::int64_t> ms) {
  std::vector<double> out;
  reserve_in_huge_pages(out, ms.size());
  for (const std::int64_t v : ms)
    out.push_back(v == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<double>::quiet_NaN()
                                                                 : static_cast<double>(v) / 1000.0);
  return out;
}

IndexedCoordinateColumns indexed_coordinate_columns(const ImportedArray& latitudes, const ImportedArray& longitudes,
                                                    const ImportedArray& indices, const ImportedArray& ends) {
  const ColumnView& lat = as_nullable_f64_array(latitudes, "latitudes");
  const ColumnView& lon = as_nullable_f64_array(longitudes, "longitudes");
  if (lon.size() != lat.size()) raise_value_error(msg::kLatLonLength);
  IndexedCoordinateColumns in;
  in.indices = copy_index_column(indices);
  in.ends = copy_index_column(ends);
  validate_indexed_ends(lat.size(), in.indices, in.ends);
  in.valid_rows = arrow_valid_rows({&lat, &lon});
  in.latitudes = f64_values(lat);
  in.longitudes = f64_values(lon);
  return in;
}

}  // namespace trakelo::py
