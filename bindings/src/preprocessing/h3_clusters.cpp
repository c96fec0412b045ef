// h3_cluster_labels_arrow.
#include "preprocessing/h3_clusters.h"

#include "preprocessing/py_messages.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/h3/h3.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

// Binds the five arguments, imports the three Arrow columns, runs the clustering with the
// interpreter lock released, and returns one Int32 label per input row.
TRAKELO_FUNCTION(h3_cluster_labels_arrow,
                 "h3_cluster_labels_arrow(latitudes, longitudes, group_ends, resolution, min_samples)\n--\n\n"
                 "Cluster each group's points by H3 cells: cells holding at least `min_samples`\n"
                 "points are joined with their dense neighbours into connected components.\n"
                 "Returns an Int32 Arrow array of per-row labels, numbered per group from the\n"
                 "largest cluster (0); -1 for points in sparse cells.") {
  auto a = bind(args, nargs, kwnames);
  Array lat_array = import_array(a[0]);
  Array lng_array = import_array(a[1]);
  Array ends_array = import_array(a[2]);
  // Both scalars are converted before the resolution check, so a value that does not fit the
  // argument's type fails in the converter rather than here.
  const std::uint8_t resolution = arg_u8(a[3], "resolution");
  const std::uint64_t min_samples = arg_u64(a[4], "min_samples");
  // The resolution is checked against h3::kMaxResolution before any column is read, so an
  // out-of-range value raises ValueError without touching the arrays.
  if (resolution > h3::kMaxResolution) raise_value_error(msg::kH3ResolutionRange);
  auto lat = f64_values(as_f64_array(*lat_array, "latitudes"));
  auto lng = f64_values(as_f64_array(*lng_array, "longitudes"));
  auto ends_view = values_of<std::uint64_t>(as_u64_array(*ends_array, "group_ends"));
  // The kernel takes std::size_t group ends, so the UInt64 values are copied into a vector of that
  // type.
  const std::vector<std::size_t> ends(ends_view.begin(), ends_view.end());
  // The lambda reads lat, lng and ends by reference; lat_array and lng_array stay alive in this
  // frame until after it returns. unwrap turns a failed kernel result into a Python exception once
  // the lock is held again.
  std::vector<std::int32_t> labels = unwrap(
      allow_threads([&] { return h3_connected_components(lat, lng, ends, resolution, min_samples); }));
  return i32_results_into_arrow(std::move(labels));
}

}  // namespace
}  // namespace trakelo::py
