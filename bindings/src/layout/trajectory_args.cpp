#include "layout/trajectory_args.h"

#include "layout/validate.h"

namespace trakelo::py {

IndexedCoordinates prepare_indexed_coordinate_arrow(const ImportedArray& latitudes, const ImportedArray& longitudes,
                                                    const ImportedArray& indices, const ImportedArray& ends) {
  const ColumnView& lat = as_nullable_f64_array(latitudes, "latitudes");
  const ColumnView& lon = as_nullable_f64_array(longitudes, "longitudes");
  if (lon.size() != lat.size()) raise_value_error(msg::kLatLonLength);
  IndexedCoordinates in;
  in.indices = as_slice(indices);
  in.ends = as_slice(ends);
  validate_indexed_ends(lat.size(), in.indices, in.ends);
  in.valid_rows = arrow_valid_rows({&lat, &lon});
  in.latitudes = f64_values(lat);
  in.longitudes = f64_values(lon);
  return in;
}

IndexedCoordinates prepare_indexed_timed_coordinate_arrow_ms(const ImportedArray& latitudes,
                                                             const ImportedArray& longitudes,
                                                             const ImportedArray& timestamps_ms,
                                                             const ImportedArray& indices, const ImportedArray& ends) {
  const ColumnView& lat = as_nullable_f64_array(latitudes, "latitudes");
  const ColumnView& lon = as_nullable_f64_array(longitudes, "longitudes");
  const ColumnView& ts = as_nullable_i64_array(timestamps_ms);
  if (lon.size() != lat.size()) raise_value_error(msg::kLatLonLength);
  if (ts.size() != lat.size()) raise_value_error(msg::kTimeLength);
  IndexedCoordinates in;
  in.indices = as_slice(indices);
  in.ends = as_slice(ends);
  validate_indexed_ends(lat.size(), in.indices, in.ends);
  in.valid_rows = arrow_valid_rows_f64_i64({&lat, &lon}, ts);
  in.times = ms_to_seconds(values_of<std::int64_t>(ts));
  in.latitudes = f64_values(lat);
  in.longitudes = f64_values(lon);
  return in;
}

IndexedCoordinates prepare_indexed_timed_coordinate_arrow(const ImportedArray& latitudes,
                                                          const ImportedArray& longitudes, const ImportedArray& times,
                                                          const ImportedArray& indices, const ImportedArray& ends) {
  const ColumnView& lat = as_nullable_f64_array(latitudes, "latitudes");
  const ColumnView& lon = as_nullable_f64_array(longitudes, "longitudes");
  const ColumnView& t = as_nullable_f64_array(times, "times");
  if (lon.size() != lat.size()) raise_value_error(msg::kLatLonLength);
  if (t.size() != lat.size()) raise_value_error(msg::kTimeLength);
  IndexedCoordinates in;
  in.indices = as_slice(indices);
  in.ends = as_slice(ends);
  validate_indexed_ends(lat.size(), in.indices, in.ends);
  in.valid_rows = arrow_valid_rows({&lat, &lon, &t});
  auto tv = f64_values(t);
  in.times.assign(tv.begin(), tv.end());
  in.latitudes = f64_values(lat);
  in.longitudes = f64_values(lon);
  return in;
}

IndexedCoordinates prepare_presorted_coordinate_arrow(const ImportedArray& latitudes, const ImportedArray& longitudes,
                                                      const ImportedArray& ends) {
  const ColumnView& lat = as_f64_array(latitudes, "latitudes");
  const ColumnView& lon = as_f64_array(longitudes, "longitudes");
  if (lat.size() != lon.size()) raise_value_error(msg::kLatLonLength);
  IndexedCoordinates in;
  in.ends = as_slice(ends);
  raise_if_error(validate_ends(lat.size(), in.ends));
  in.latitudes = f64_values(lat);
  in.longitudes = f64_values(lon);
  return in;
}

IndexedCoordinates prepare_presorted_timed_coordinate_arrow_ms(const ImportedArray& latitudes,
                                                               const ImportedArray& longitudes,
                                                               const ImportedArray& timestamps_ms,
                                                               const ImportedArray& ends) {
  const ColumnView& lat = as_f64_array(latitudes, "latitudes");
  const ColumnView& lon = as_f64_array(longitudes, "longitudes");
  const ColumnView& ts = as_i64_array(timestamps_ms, "timestamps_ms");
  if (lat.size() != lon.size()) raise_value_error(msg::kLatLonLength);
  if (ts.size() != lat.size()) raise_value_error(msg::kTimeLength);
  IndexedCoordinates in;
  in.times = ms_to_seconds(values_of<std::int64_t>(ts));
  in.ends = as_slice(ends);
  raise_if_error(validate_ends(lat.size(), in.ends));
  in.latitudes = f64_values(lat);
  in.longitudes = f64_values(lon);
  return in;
}

IndexedCoordinates prepare_nullable_coordinate_layout(const ImportedArray& latitudes,
                                                      const ImportedArray& longitudes, const ImportedArray* indices,
                                                      const ImportedArray& ends, bool ends_first) {
  const ColumnView& lat = as_nullable_f64_array(latitudes, "latitudes");
  const ColumnView& lon = as_nullable_f64_array(longitudes, "longitudes");
  IndexedCoordinates in;
  if (ends_first) in.ends = as_slice(ends);
  if (indices) in.indices = as_slice(*indices);
  if (!ends_first) in.ends = as_slice(ends);
  if (lat.size() != lon.size()) raise_value_error(msg::kLatLonLength);
  if (indices)
    validate_indexed_ends(lat.size(), in.indices, in.ends);
  else
    raise_if_error(validate_ends(lat.size(), in.ends));
  in.valid_rows = arrow_valid_rows({&lat, &lon});
  in.latitudes = f64_values(lat);
  in.longitudes = f64_values(lon);
  return in;
}

void validate_group_coordinate_lengths(std::size_t group_lat, std::size_t group_lon, std::size_t row_lat,
                                       std::size_t row_lon, std::size_t groups) {
  if (group_lat != group_lon || row_lat != row_lon) raise_value_error(msg::kLatLonLength);
  if (group_lat != groups) raise_value_error(msg::kGroupCoordCount);
}

IndexedCoordinates prepare_indexed_group_coordinate_arrow(const ImportedArray& group_latitudes,
                                                          const ImportedArray& group_longitudes,
                                                          const ImportedArray& row_latitudes,
                                                          const ImportedArray& row_longitudes,
                                                          const ImportedArray& indices, const ImportedArray& ends) {
  IndexedCoordinates in;
  in.indices = as_slice(indices);
  in.ends = as_slice(ends);
  const ColumnView& glat = as_f64_array(group_latitudes, "group_latitudes");
  const ColumnView& glon = as_f64_array(group_longitudes, "group_longitudes");
  const ColumnView& rlat = as_nullable_f64_array(row_latitudes, "row_latitudes");
  const ColumnView& rlon = as_nullable_f64_array(row_longitudes, "row_longitudes");
  validate_group_coordinate_lengths(glat.size(), glon.size(), rlat.size(), rlon.size(), in.ends.size());
  validate_indexed_ends(rlat.size(), in.indices, in.ends);
  in.valid_rows = arrow_valid_rows({&rlat, &rlon});
  in.group_latitudes = f64_values(glat);
  in.group_longitudes = f64_values(glon);
  in.latitudes = f64_values(rlat);
  in.longitudes = f64_values(rlon);
  return in;
}

IndexedCoordinates prepare_presorted_group_coordinate_arrow(const ImportedArray& group_latitudes,
                                                            const ImportedArray& group_longitudes,
                                                            const ImportedArray& row_latitudes,
                                                            const ImportedArray& row_longitudes,
                                                            const ImportedArray& ends) {
  const ColumnView& glat = as_f64_array(group_latitudes, "group_latitudes");
  const ColumnView& glon = as_f64_array(group_longitudes, "group_longitudes");
  const ColumnView& rlat = as_nullable_f64_array(row_latitudes, "row_latitudes");
  const ColumnView& rlon = as_nullable_f64_array(row_longitudes, "row_longitudes");
  IndexedCoordinates in;
  in.ends = as_slice(ends);
  validate_group_coordinate_lengths(glat.size(), glon.size(), rlat.size(), rlon.size(), in.ends.size());
  raise_if_error(validate_ends(rlat.size(), in.ends));
  in.valid_rows = arrow_valid_rows({&rlat, &rlon});
  in.group_latitudes = f64_values(glat);
  in.group_longitudes = f64_values(glon);
  in.latitudes = f64_values(rlat);
  in.longitudes = f64_values(rlon);
  return in;
}

}  // namespace trakelo::py
