// Trajectory compression: row ranges of each run and run representatives.
#include "preprocessing/compress.h"

#include <algorithm>

#include "layout/per_row.h"
#include "layout/per_row_args.h"
#include "layout/validate.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/py_helpers.h"
#include "utils/sequence_args.h"

namespace trakelo::py {
namespace {

// Returns (first_rows, latitudes, longitudes). First rows become a uint64 Arrow array and
// latitudes a float64 one; longitudes go through arrow_f64_output.
PyObject* representatives_tuple(Representatives&& r) {
  return tuple_of(Ref(u64_results_into_arrow(std::move(r.first_rows))),
                  Ref(f64_results_into_arrow(std::move(r.latitudes))),
                  Ref(arrow_f64_output(std::move(r.longitudes))));
}

// The sequences are copied into vectors. The ranges are validated against the shorter of the two
// lengths, so every range fits both columns.
TRAKELO_FUNCTION(compress_trajectory_batch, "compress_trajectory_batch(latitudes, longitudes, ranges, spatial_radius_km)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  std::vector<double> lat = sequence_f64(a[0], "latitudes");
  std::vector<double> lon = sequence_f64(a[1], "longitudes");
  std::vector<Range> ranges = convert_ranges(a[2]);
  const double radius = arg_f64(a[3], "spatial_radius_km");
  raise_if_error(validate_ranges(std::min(lat.size(), lon.size()), ranges));
  Ref list(check(PyList_New(0)));
  // Each range (s, e) becomes a view of m = e - s rows; for example, (10, 15) gives subspan(10,
  // 5). compress_user_slice also receives the offset s. Its pairs from every range go into one
  // flat list.
  for (const auto& [s, e] : ranges) {
    const std::size_t m = e - s;
    for (const auto& [rs, re] :
         compress_user_slice(std::span<const double>(lat).subspan(s, m), std::span<const double>(lon).subspan(s, m),
                             s, radius)) {
      Ref start(check(PyLong_FromSize_t(rs)));
      Ref end(check(PyLong_FromSize_t(re)));
      Ref pair(check(PyTuple_Pack(2, start.get(), end.get())));
      // PyList_Append adds its own reference, so the pair's Ref still releases the local one.
      if (PyList_Append(list.get(), pair.get()) < 0) throw_error_already_set();
    }
  }
  return list.release();
}

TRAKELO_FUNCTION(compress_trajectory_representatives_presorted,
                 "compress_trajectory_representatives_presorted(latitudes, longitudes, ranges, spatial_radius_km)\n"
                 "--\n\n") {
  auto a = bind(args, nargs, kwnames);
  // Arrow columns viewed in place. The kernel then runs without the lock over these views and the
  // converted ranges.
  auto [lat_a, lon_a] = import_arrays<2>(a);
  std::vector<Range> ranges = convert_ranges(a[2]);
  const double radius = arg_f64(a[3], "spatial_radius_km");
  auto lat = f64_values(as_f64_array(*lat_a, "latitudes"));
  auto lon = f64_values(as_f64_array(*lon_a, "longitudes"));
  raise_if_error(validate_ranges(std::min(lat.size(), lon.size()), ranges));
  Representatives r =
      allow_threads([&] { return compress_trajectory_representatives_impl(lat, lon, ranges, radius); });
  return representatives_tuple(std::move(r));
}

TRAKELO_FUNCTION(compress_trajectory_representatives_indexed,
                 "compress_trajectory_representatives_indexed(latitudes, longitudes, sorted_indices, ends, "
                 "spatial_radius_km)\n"
                 "--\n\n") {
  auto a = bind(args, nargs, kwnames);
  // Four Arrow arrays: coordinates, sorted indices and ends. The layout takes the index columns
  // first and carries a row mask to the kernel.
  auto [lat, lon, idx, ends] = import_arrays<4>(a);
  const double radius = arg_f64(a[4], "spatial_radius_km");
  const IndexedCoordinates in =
      prepare_nullable_coordinate_layout(*lat, *lon, idx.get(), *ends, IndexColumnsAt::kFirst);
  Representatives r = allow_threads([&] {
    return compress_trajectory_representatives_indexed_impl(in.latitudes, in.longitudes, in.indices, in.ends,
                                                            in.mask(), radius);
  });
  return representatives_tuple(std::move(r));
}

}  // namespace
}  // namespace trakelo::py
