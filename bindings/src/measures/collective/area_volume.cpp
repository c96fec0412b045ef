// mean_area_volume_arrow: types checked with the lock held; lengths, the
// slot expansion and the aggregation run with it released.
#include "measures/collective/area_volume.h"

#include "layout/trajectory_args.h"
#include "measures/collective/py_messages.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

TRAKELO_FUNCTION(mean_area_volume_arrow, "mean_area_volume_arrow(area_codes, user_codes, starts_us, ends_us)\n--\n\nMean number of distinct users per area and 10-minute UTC slot over a typical week, from microsecond stays.") {
  auto a = bind(args, nargs, kwnames);
  auto [area_a, user_a, start_a, end_a] = import_arrays<4>(a);
  // The four type checks run with the lock held and in argument order, so the first column of the
  // wrong type decides the error.
  const ColumnView& areas = as_nullable_u32_array(*area_a, "area_codes");
  const ColumnView& users = as_nullable_u32_array(*user_a, "user_codes");
  const ColumnView& starts = as_nullable_timestamp_us_array(*start_a, "starts_us");
  const ColumnView& ends = as_nullable_timestamp_us_array(*end_a, "ends_us");
  auto result = allow_threads([&]() -> Result<AreaVolumes> {
    const std::size_t n = areas.size();
    // Lengths are checked inside the released region, so a mismatch comes back as a failed Result
    // and is raised by unwrap once the lock is held again.
    if (users.size() != n || starts.size() != n || ends.size() != n) return fail(msg::kAreaVolumeLengths);
    // A row takes part only where all four columns are non-null.
    const ValidRows valid = arrow_valid_rows({&areas, &users, &starts, &ends});
    return mean_area_volume_impl(values_of<std::uint32_t>(areas), values_of<std::uint32_t>(users),
                                 values_of<std::int64_t>(starts), values_of<std::int64_t>(ends), mask_span(valid));
  });
  AreaVolumes v = unwrap(std::move(result));
  // Each array is held by a Ref, so a failure converting a later column still releases the earlier
  // arrays; PyTuple_Pack takes its own references.
  Ref r0(check(u32_results_into_arrow(std::move(v.areas))));
  Ref r1(check(u32_results_into_arrow(std::move(v.minutes))));
  Ref r2(check(f64_results_into_arrow(std::move(v.volumes))));
  return check(PyTuple_Pack(3, r0.get(), r1.get(), r2.get()));
}

}  // namespace
}  // namespace trakelo::py
