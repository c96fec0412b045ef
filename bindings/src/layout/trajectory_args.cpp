/*
 * Validates and prepares the coordinate, time and layout arguments of the trajectory kernels, in
 * an indexed form (row numbers plus ends) and a presorted form (ends only). nullable_coordinates,
 * timed_columns_and_layout and group_coordinates hold the shared checks. The take_indices
 * overloads choose between a copied index vector and an in-place view by the target struct's field
 * type. Checks run in a fixed order and the first failure raises, so the order decides which
 * message a caller sees.
 */
#include "layout/trajectory_args.h"

#include <algorithm>
#include <type_traits>

#include "layout/coordinate_args.h"
#include "layout/validate.h"

namespace trakelo::py {

namespace {

// The index column as a private copy, or read in place (the kernels of the
// in-place forms check every row number where they use it).
void take_indices(std::vector<std::size_t>& out, const ImportedArray& a) { out = as_slice(a); }
// The span overload views the UInt64 buffer as size_t without copying; it serves the in-place view
// structs.
void take_indices(std::span<const std::size_t>& out, const ImportedArray& a) {
  const std::span<const std::uint64_t> idx = as_u64_slice(a);
  out = {reinterpret_cast<const std::size_t*>(idx.data()), idx.size()};
}

// The layout of `rows` rows checked (indexed when `indexed`).
template <class In>
void check_layout(std::size_t rows, const In& in, bool indexed) {
  // The indexed check covers both the row numbers and ends and raises itself; the presorted check
  // covers ends alone and goes through raise_if_error.
  if (indexed)
    validate_indexed_ends(rows, in.indices, in.ends);
  else
    raise_if_error(validate_ends(rows, in.ends));
}

// The layout checked against the coordinate rows, then the valid-row mask
// and the coordinate values.
template <class In>
void take_rows(In& in, const ColumnView& lat, const ColumnView& lon, bool indexed) {
  // The layout is checked against the latitude length; every caller has already matched the
  // longitude length.
  check_layout(lat.size(), in, indexed);
  // The mask is built from the validity of both coordinate columns.
  in.valid_rows = arrow_valid_rows({&lat, &lon});
  in.latitudes = f64_values(lat);
  in.longitudes = f64_values(lon);
}

// `at` sets when the index columns are read relative to the coordinate type checks and the length
// check. kFirst reads them before the types, kBeforeLengths and kEndsBeforeLengths after the types
// but before the length check (the latter reading ends first), and kAfterLengths after it. The
// chosen order decides which error a caller with several bad arguments sees first.
template <class In>
In nullable_coordinates(const ImportedArray& latitudes, const ImportedArray& longitudes,
                        const ImportedArray* indices, const ImportedArray& ends, IndexColumnsAt at) {
  In in;
  auto take_index_columns = [&](bool ends_first) {
    if (ends_first) in.ends = as_slice(ends);
    // With a null `indices`, the presorted form, only ends is read.
    if (indices) take_indices(in.indices, *indices);
    if (!ends_first) in.ends = as_slice(ends);
  };
  if (at == IndexColumnsAt::kFirst) take_index_columns(false);
  const ColumnView& lat = as_nullable_f64_array(latitudes, "latitudes");
  const ColumnView& lon = as_nullable_f64_array(longitudes, "longitudes");
  if (at == IndexColumnsAt::kBeforeLengths || at == IndexColumnsAt::kEndsBeforeLengths)
    take_index_columns(at == IndexColumnsAt::kEndsBeforeLengths);
  if (lat.size() != lon.size()) raise_value_error(msg::kLatLonLength);
  if (at == IndexColumnsAt::kAfterLengths) take_index_columns(false);
  // A non-null `indices` is what selects the indexed layout check.
  take_rows(in, lat, lon, indices != nullptr);
  return in;
}

// (latitudes, longitudes, times, indices, ends): times in milliseconds
// (Int64) or as Float64 named "times"; the columns checked and the layout
// validated, in that order.
struct TimedColumns {
  // References into the imported arrays: TimedColumns must not outlive the arguments it was built
  // from.
  const ColumnView& lat;
  const ColumnView& lon;
  const ColumnView& t;
};
template <class In>
TimedColumns timed_columns_and_layout(In& in, const ImportedArray& latitudes, const ImportedArray& longitudes,
                                      const ImportedArray& times, const ImportedArray& indices,
                                      const ImportedArray& ends, bool milliseconds) {
  const ColumnView& lat = as_nullable_f64_array(latitudes, "latitudes");
  const ColumnView& lon = as_nullable_f64_array(longitudes, "longitudes");
  // Milliseconds are read as Int64 under the default name of as_nullable_i64_array; otherwise
  // Float64 named "times".
  const ColumnView& t = milliseconds ? as_nullable_i64_array(times) : as_nullable_f64_array(times, "times");
  if (lon.size() != lat.size()) raise_value_error(msg::kLatLonLength);
  // The time length is checked only after the coordinate lengths agree.
  if (t.size() != lat.size()) raise_value_error(msg::kTimeLength);
  // The index columns are read only after all three column checks pass.
  take_indices(in.indices, indices);
  in.ends = as_slice(ends);
  check_layout(lat.size(), in, true);
  return {lat, lon, t};
}

IndexedCoordinates indexed_timed_coordinates(const ImportedArray& latitudes, const ImportedArray& longitudes,
                                             const ImportedArray& times, const ImportedArray& indices,
                                             const ImportedArray& ends, bool milliseconds) {
  IndexedCoordinates in;
  const auto [lat, lon, t] = timed_columns_and_layout(in, latitudes, longitudes, times, indices, ends, milliseconds);
  if (milliseconds) {
    // Validity comes from both coordinates and the Int64 time column; the times are then converted
    // into an owned vector.
    in.valid_rows = arrow_valid_rows_f64_i64({&lat, &lon}, t);
    in.times = ms_to_seconds(values_of<std::int64_t>(t));
  } else {
    in.valid_rows = arrow_valid_rows({&lat, &lon, &t});
    const std::span<const double> tv = f64_values(t);
    // Float64 times are copied unchanged.
    in.times.assign(tv.begin(), tv.end());
  }
  in.latitudes = f64_values(lat);
  in.longitudes = f64_values(lon);
  return in;
}

// (group_latitudes, group_longitudes, row_latitudes, row_longitudes[,
// indices], ends); the index columns come first in the indexed form.
IndexedCoordinates group_coordinates(const ImportedArray& group_latitudes, const ImportedArray& group_longitudes,
                                     const ImportedArray& row_latitudes, const ImportedArray& row_longitudes,
                                     const ImportedArray* indices, const ImportedArray& ends) {
  IndexedCoordinates in;
  // In the indexed form the index columns are read before any coordinate check; in the presorted
  // form ends is read only after the four column checks.
  if (indices) {
    in.indices = as_slice(*indices);
    in.ends = as_slice(ends);
  }
  // The group coordinates must be non-nullable; the row coordinates may hold nulls.
  const ColumnView& glat = as_f64_array(group_latitudes, "group_latitudes");
  const ColumnView& glon = as_f64_array(group_longitudes, "group_longitudes");
  const ColumnView& rlat = as_nullable_f64_array(row_latitudes, "row_latitudes");
  const ColumnView& rlon = as_nullable_f64_array(row_longitudes, "row_longitudes");
  if (!indices) in.ends = as_slice(ends);
  // Requires equal coordinate lengths in each pair, then one group coordinate per entry of ends:
  // three groups need ends of length 3.
  validate_group_coordinate_lengths(glat.size(), glon.size(), rlat.size(), rlon.size(), in.ends.size());
  // The layout is checked against the row coordinates, not the group coordinates.
  take_rows(in, rlat, rlon, indices != nullptr);
  in.group_latitudes = f64_values(glat);
  in.group_longitudes = f64_values(glon);
  return in;
}

}  // namespace

IndexedCoordinates prepare_indexed_coordinate_arrow(const ImportedArray& latitudes, const ImportedArray& longitudes,
                                                    const ImportedArray& indices, const ImportedArray& ends) {
  // Copying form: IndexedCoordinates holds a vector, so the index column is copied.
  return nullable_coordinates<IndexedCoordinates>(latitudes, longitudes, &indices, ends,
                                                  IndexColumnsAt::kAfterLengths);
}

IndexedCoordinateViews indexed_coordinates_in_place(const ImportedArray& latitudes, const ImportedArray& longitudes,
                                                    const ImportedArray& indices, const ImportedArray& ends) {
  // Same body, but the struct's span field makes take_indices read the index column in place.
  return nullable_coordinates<IndexedCoordinateViews>(latitudes, longitudes, &indices, ends,
                                                      IndexColumnsAt::kAfterLengths);
}

IndexedTimedCoordinateViews indexed_timed_coordinates_in_place(const ImportedArray& latitudes,
                                                              const ImportedArray& longitudes,
                                                              const ImportedArray& timestamps_ms,
                                                              const ImportedArray& indices, const ImportedArray& ends) {
  IndexedTimedCoordinateViews in;
  const auto [lat, lon, t] =
      timed_columns_and_layout(in, latitudes, longitudes, timestamps_ms, indices, ends, /*milliseconds=*/true);
  // Only the columns that carry a validity bitmap are collected; at most these three can.
  const std::vector<const ColumnView*> bitmaps = valid_row_bitmaps_f64_i64({&lat, &lon}, t);
  // rows.bitmaps has fixed capacity; a longer list raises internal_failure instead of overflowing
  // it.
  if (bitmaps.size() > in.rows.bitmaps.size()) internal_failure("at most three columns have validity bitmaps");
  std::copy(bitmaps.begin(), bitmaps.end(), in.rows.bitmaps.begin());
  in.rows.n_bitmaps = bitmaps.size();
  in.rows.latitudes = f64_values(lat);
  in.rows.longitudes = f64_values(lon);
  // The times stay raw milliseconds; their usability and their value in seconds are worked out at
  // use.
  in.rows.timestamps_ms = values_of<std::int64_t>(t);
  return in;
}

IndexedCoordinates prepare_nullable_coordinate_layout(const ImportedArray& latitudes,
                                                      const ImportedArray& longitudes, const ImportedArray* indices,
                                                      const ImportedArray& ends, IndexColumnsAt at) {
  // The caller picks the index-column order, and `indices` may be null for the presorted form.
  return nullable_coordinates<IndexedCoordinates>(latitudes, longitudes, indices, ends, at);
}

IndexedCoordinates prepare_indexed_timed_coordinate_arrow_ms(const ImportedArray& latitudes,
                                                             const ImportedArray& longitudes,
                                                             const ImportedArray& timestamps_ms,
                                                             const ImportedArray& indices, const ImportedArray& ends) {
  return indexed_timed_coordinates(latitudes, longitudes, timestamps_ms, indices, ends, /*milliseconds=*/true);
}

IndexedCoordinates prepare_indexed_timed_coordinate_arrow(const ImportedArray& latitudes,
                                                          const ImportedArray& longitudes, const ImportedArray& times,
                                                          const ImportedArray& indices, const ImportedArray& ends) {
  return indexed_timed_coordinates(latitudes, longitudes, times, indices, ends, /*milliseconds=*/false);
}

IndexedCoordinates prepare_presorted_coordinate_arrow(const ImportedArray& latitudes, const ImportedArray& longitudes,
                                                      const ImportedArray& ends) {
  // Presorted coordinates must be non-nullable, so no valid-row mask is built.
  const ColumnView& lat = as_f64_array(latitudes, "latitudes");
  const ColumnView& lon = as_f64_array(longitudes, "longitudes");
  if (lat.size() != lon.size()) raise_value_error(msg::kLatLonLength);
  IndexedCoordinates in;
  in.ends = as_slice(ends);
  // With indexed false, only ends is validated against the row count.
  check_layout(lat.size(), in, false);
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
  // The times are converted before ends is read, so a bad ends column is reported after every
  // column check.
  in.times = ms_to_seconds(values_of<std::int64_t>(ts));
  in.ends = as_slice(ends);
  check_layout(lat.size(), in, false);
  in.latitudes = f64_values(lat);
  in.longitudes = f64_values(lon);
  return in;
}

void validate_group_coordinate_lengths(std::size_t group_lat, std::size_t group_lon, std::size_t row_lat,
                                       std::size_t row_lon, std::size_t groups) {
  // A length mismatch within a pair is reported before a wrong group count.
  if (group_lat != group_lon || row_lat != row_lon) raise_value_error(msg::kLatLonLength);
  if (group_lat != groups) raise_value_error(msg::kGroupCoordCount);
}

IndexedCoordinates prepare_indexed_group_coordinate_arrow(const ImportedArray& group_latitudes,
                                                          const ImportedArray& group_longitudes,
                                                          const ImportedArray& row_latitudes,
                                                          const ImportedArray& row_longitudes,
                                                          const ImportedArray& indices, const ImportedArray& ends) {
  // Indexed form: the index columns are read before the coordinates.
  return group_coordinates(group_latitudes, group_longitudes, row_latitudes, row_longitudes, &indices, ends);
}

IndexedCoordinates prepare_presorted_group_coordinate_arrow(const ImportedArray& group_latitudes,
                                                            const ImportedArray& group_longitudes,
                                                            const ImportedArray& row_latitudes,
                                                            const ImportedArray& row_longitudes,
                                                            const ImportedArray& ends) {
  // Presorted form: no index column, and ends is read after the coordinate checks.
  return group_coordinates(group_latitudes, group_longitudes, row_latitudes, row_longitudes, nullptr, ends);
}

}  // namespace trakelo::py
