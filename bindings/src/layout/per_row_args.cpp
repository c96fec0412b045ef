/*
 * Converts the ranges argument into Range pairs and checks the presorted Float64 columns against
 * them. It also copies the indexed adapter's fields into the kernel frame's input, including the
 * valid-row mask taken through mask().
 */
#include "layout/per_row_args.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "layout/validate.h"
#include "utils/binder.h"
#include "utils/py_helpers.h"
#include "utils/sequence_args.h"

namespace trakelo::py {

std::vector<Range> convert_ranges(PyObject* obj, const char* name) { return sequence_ranges(obj, name); }

PresortedColumns prepare_presorted(const ImportedArray& latitudes, const ImportedArray& longitudes,
                                   const ImportedArray& times, std::span<const Range> ranges, bool disjoint,
                                   const char* time_name) {
  const ColumnView& lat = as_f64_array(latitudes, "latitudes");
  const ColumnView& lon = as_f64_array(longitudes, "longitudes");
  const ColumnView& t = as_f64_array(times, time_name);
  PresortedColumns c;
  c.latitudes = f64_values(lat);
  c.longitudes = f64_values(lon);
  c.times = f64_values(t);
  // n follows latitudes alone, while the pairs are checked against the shortest column: with
  // lengths 10, 10 and 8, n is 10 and any end above 8 is refused.
  c.n = lat.size();
  // Column lengths need not match; no pair may reach past the shortest.
  const std::size_t limit = std::min({lat.size(), lon.size(), t.size()});
  // validate_disjoint_ranges also refuses overlap; either result is raised as ValueError by
  // raise_if_error.
  raise_if_error(disjoint ? validate_disjoint_ranges(limit, ranges) : validate_ranges(limit, ranges));
  return c;
}

IndexedInput indexed_input(const IndexedCoordinates& in) {
  IndexedInput x;
  x.latitudes = in.latitudes;
  x.longitudes = in.longitudes;
  x.times = in.times;
  x.indices = in.indices;
  x.ends = in.ends;
  x.valid = in.mask();
  return x;
}

}  // namespace trakelo::py
