// Adapters for the common per-user signatures: they convert and check the
// columns in a fixed order with the lock held, copy the index columns, build
// the valid-row mask (and seconds), then run the kernel with the lock
// released. The kernel sees only spans and owned vectors.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "utils/arrow_bridge.h"
#include "utils/py_helpers.h"
#include "utils/python.h"

namespace trakelo::py {

// Imports arguments first .. first+K-1 as Arrow arrays, in parameter order:
//   auto [lat, lon, idx, ends] = import_arrays<4>(a);
template <int K, int N>
std::array<Array, K> import_arrays(const Args<N>& a, int first = 0) {
  static_assert(K <= N);
  std::array<Array, K> out;
  for (int i = 0; i < K; ++i) out[static_cast<std::size_t>(i)] = import_array(a[first + i]);
  return out;
}

// The leading (latitudes, longitudes[, indices], ends) arguments of a
// coordinate twin, imported in parameter order; `indices` stays empty in the
// presorted form and `next` is the position of the argument after them.
struct CoordinateLayoutArrays {
  Array latitudes, longitudes, indices, ends;
  int next = 0;
};
template <bool Indexed, int N>
CoordinateLayoutArrays import_coordinate_layout(const Args<N>& a) {
  static_assert(N >= (Indexed ? 4 : 3));
  CoordinateLayoutArrays c;
  c.latitudes = import_array(a[0]);
  c.longitudes = import_array(a[1]);
  if constexpr (Indexed) c.indices = import_array(a[2]);
  c.ends = import_array(a[Indexed ? 3 : 2]);
  c.next = Indexed ? 4 : 3;
  return c;
}

struct IndexedCoordinates {
  std::span<const double> latitudes;
  std::span<const double> longitudes;
  std::vector<std::size_t> indices;
  std::vector<std::size_t> ends;
  ValidRows valid_rows;
  std::vector<double> times;  // timed forms: seconds (or the caller's Float64 times)
  std::span<const double> group_latitudes;   // group-coordinate forms
  std::span<const double> group_longitudes;
  std::span<const std::uint8_t> mask() const { return mask_span(valid_rows); }
};

// (latitudes, longitudes, indices, ends)
IndexedCoordinates prepare_indexed_coordinate_arrow(const ImportedArray& latitudes, const ImportedArray& longitudes,
                                                    const ImportedArray& indices, const ImportedArray& ends);
// (latitudes, longitudes, timestamps_ms, indices, ends); times in seconds.
IndexedCoordinates prepare_indexed_timed_coordinate_arrow_ms(const ImportedArray& latitudes,
                                                             const ImportedArray& longitudes,
                                                             const ImportedArray& timestamps_ms,
                                                             const ImportedArray& indices, const ImportedArray& ends);
// (latitudes, longitudes, times as Float64 named "times", indices, ends).
IndexedCoordinates prepare_indexed_timed_coordinate_arrow(const ImportedArray& latitudes,
                                                          const ImportedArray& longitudes, const ImportedArray& times,
                                                          const ImportedArray& indices, const ImportedArray& ends);
// (group_latitudes, group_longitudes, row_latitudes, row_longitudes, indices, ends)
IndexedCoordinates prepare_indexed_group_coordinate_arrow(const ImportedArray& group_latitudes,
                                                          const ImportedArray& group_longitudes,
                                                          const ImportedArray& row_latitudes,
                                                          const ImportedArray& row_longitudes,
                                                          const ImportedArray& indices, const ImportedArray& ends);
// (group_latitudes, group_longitudes, row_latitudes, row_longitudes, ends); `indices` stays empty.
IndexedCoordinates prepare_presorted_group_coordinate_arrow(const ImportedArray& group_latitudes,
                                                            const ImportedArray& group_longitudes,
                                                            const ImportedArray& row_latitudes,
                                                            const ImportedArray& row_longitudes,
                                                            const ImportedArray& ends);

// (latitudes, longitudes, ends) with non-nullable coordinates: `ends` copied
// and checked entry by entry against the row count.
IndexedCoordinates prepare_presorted_coordinate_arrow(const ImportedArray& latitudes, const ImportedArray& longitudes,
                                                      const ImportedArray& ends);

// (latitudes, longitudes, timestamps_ms, ends) without nulls: Float64
// coordinates, Int64 times (named "timestamps_ms"), the lengths, times in
// seconds, then `ends` copied and checked entry by entry against the rows.
IndexedCoordinates prepare_presorted_timed_coordinate_arrow_ms(const ImportedArray& latitudes,
                                                               const ImportedArray& longitudes,
                                                               const ImportedArray& timestamps_ms,
                                                               const ImportedArray& ends);

// Where the index columns are taken among the coordinate checks; each
// function keeps the order its callers have always seen, since the first
// failure decides the message.
enum class IndexColumnsAt {
  kAfterLengths,       // latitudes, longitudes, lengths, indices, ends
  kBeforeLengths,      // latitudes, longitudes, indices, ends, lengths
  kEndsBeforeLengths,  // latitudes, longitudes, ends, indices, lengths
  kFirst,              // indices, ends, latitudes, longitudes, lengths
};

// Nullable coordinates with either layout: `indices` is null for the
// presorted one. The index columns are copied where `at` says, then the
// layout is checked and the valid-row mask built.
IndexedCoordinates prepare_nullable_coordinate_layout(const ImportedArray& latitudes,
                                                      const ImportedArray& longitudes, const ImportedArray* indices,
                                                      const ImportedArray& ends, IndexColumnsAt at);
// The same with the index columns before the lengths, `ends` first when
// `ends_first` (as the location-frequency functions take them).
inline IndexedCoordinates prepare_nullable_coordinate_layout(const ImportedArray& latitudes,
                                                             const ImportedArray& longitudes,
                                                             const ImportedArray* indices, const ImportedArray& ends,
                                                             bool ends_first) {
  return prepare_nullable_coordinate_layout(
      latitudes, longitudes, indices, ends,
      ends_first ? IndexColumnsAt::kEndsBeforeLengths : IndexColumnsAt::kBeforeLengths);
}

void validate_group_coordinate_lengths(std::size_t group_lat, std::size_t group_lon, std::size_t row_lat,
                                       std::size_t row_lon, std::size_t groups);

template <class F>
decltype(auto) run_indexed_coordinate_arrow(const ImportedArray& lat, const ImportedArray& lon,
                                            const ImportedArray& idx, const ImportedArray& ends, F&& kernel) {
  IndexedCoordinates in = prepare_indexed_coordinate_arrow(lat, lon, idx, ends);
  return allow_threads([&] { return kernel(in); });
}
template <class F>
decltype(auto) run_indexed_timed_coordinate_arrow_ms(const ImportedArray& lat, const ImportedArray& lon,
                                                     const ImportedArray& ts, const ImportedArray& idx,
                                                     const ImportedArray& ends, F&& kernel) {
  IndexedCoordinates in = prepare_indexed_timed_coordinate_arrow_ms(lat, lon, ts, idx, ends);
  return allow_threads([&] { return kernel(in); });
}
template <class F>
decltype(auto) run_indexed_timed_coordinate_arrow(const ImportedArray& lat, const ImportedArray& lon,
                                                  const ImportedArray& times, const ImportedArray& idx,
                                                  const ImportedArray& ends, F&& kernel) {
  IndexedCoordinates in = prepare_indexed_timed_coordinate_arrow(lat, lon, times, idx, ends);
  return allow_threads([&] { return kernel(in); });
}
template <class F>
decltype(auto) run_indexed_group_coordinate_arrow(const ImportedArray& glat, const ImportedArray& glon,
                                                  const ImportedArray& rlat, const ImportedArray& rlon,
                                                  const ImportedArray& idx, const ImportedArray& ends, F&& kernel) {
  IndexedCoordinates in = prepare_indexed_group_coordinate_arrow(glat, glon, rlat, rlon, idx, ends);
  return allow_threads([&] { return kernel(in); });
}
template <class F>
decltype(auto) run_presorted_group_coordinate_arrow(const ImportedArray& glat, const ImportedArray& glon,
                                                    const ImportedArray& rlat, const ImportedArray& rlon,
                                                    const ImportedArray& ends, F&& kernel) {
  IndexedCoordinates in = prepare_presorted_group_coordinate_arrow(glat, glon, rlat, rlon, ends);
  return allow_threads([&] { return kernel(in); });
}

}  // namespace trakelo::py
