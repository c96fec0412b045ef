// tripleg_lengths_attributed.
#include "hierarchy/tripleg_lengths.h"

#include "layout/trajectory_args.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

TRAKELO_FUNCTION(tripleg_lengths_attributed,
                 "tripleg_lengths_attributed(uid_codes, segment_ids, is_stop, latitudes, longitudes)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  // All five arguments are imported first; each is then checked in argument order under its own
  // name, so the first wrong one is reported.
  auto arrays = import_arrays<5>(a);
  auto uids = values_of<std::uint32_t>(as_u32_array(*arrays[0], "uid_codes"));
  auto segments = values_of<std::int64_t>(as_i64_array(*arrays[1], "segment_ids"));
  const ColumnView& stop_column = as_bool_array(*arrays[2], "is_stop");
  auto latitudes = f64_values(as_f64_array(*arrays[3], "latitudes"));
  auto longitudes = f64_values(as_f64_array(*arrays[4], "longitudes"));
  // The boolean column is expanded to one byte per row, so the kernel, run with the lock released,
  // reads plain bytes.
  const std::vector<std::uint8_t> is_stop = bool_bytes(stop_column);
  TriplegLengths lengths = unwrap(allow_threads(
      [&] { return tripleg_lengths_attributed_impl(uids, segments, is_stop, latitudes, longitudes); }));
  // Each output is held in a Ref as soon as it is built, so a failure on a later one drops the
  // earlier ones.
  Ref users(check(u32_results_into_arrow(std::move(lengths.uid_codes))));
  Ref ids(check(i64_results_into_arrow(std::move(lengths.segment_ids))));
  Ref km(check(arrow_f64_output(std::move(lengths.lengths_km))));
  // PyTuple_Pack takes its own references; the Refs drop theirs on return, leaving the tuple as
  // the only owner.
  return PyTuple_Pack(3, users.get(), ids.get(), km.get());
}

}  // namespace
}  // namespace trakelo::py
