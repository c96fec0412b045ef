// daily_unique_location_histogram_arrow: the time type is checked with the
// lock held; factorization, lengths and the histogram run with it released.
#include "measures/collective/daily_locations.h"

#include "factorization/grouping_args.h"
#include "factorization/grouping_codes.h"
#include "layout/trajectory_args.h"
#include "measures/collective/py_messages.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

TRAKELO_FUNCTION(daily_unique_location_histogram_arrow, "daily_unique_location_histogram_arrow(user_ids, location_ids, timestamps)\n--\n\nHistogram of the number of distinct locations each user visits per UTC day, as (counts, user-days).") {
  auto a = bind(args, nargs, kwnames);
  auto [users, locations, times] = import_arrays<3>(a);
  // The timestamp type is checked before both key columns, so its error is raised first.
  const ColumnView& ts = as_nullable_timestamp_us_array(*times, "timestamps");
  // Refused by type alone, so before the lock is released is the same as after.
  const TypeId user_key = require_factorizable(*users);
  const TypeId location_key = require_factorizable(*locations);
  auto result = allow_threads([&]() -> Result<DailyLocationHistogram> {
    // Days are derived for every row; null rows are dropped later by the mask.
    const std::vector<std::int64_t> days = utc_days_from_us(values_of<std::int64_t>(ts));
    // A factorization failure is returned as the Result's error and raised by unwrap after the
    // lock is reacquired.
    auto user_codes = codes_for_grouping(users->view(), user_key);
    if (!user_codes.ok()) return fail(user_codes.error());
    auto location_codes = codes_for_grouping(locations->view(), location_key);
    if (!location_codes.ok()) return fail(location_codes.error());
    const std::size_t n = ts.size();
    // Lengths are compared only after both factorizations, so a factorization error is reported
    // ahead of a length mismatch.
    if (users->size() != n || locations->size() != n) return fail(msg::kDailyLocationLengths);
    // A row counts only where user, location and timestamp are all non-null.
    const ValidRows valid = arrow_valid_rows({&users->view(), &locations->view(), &ts});
    return daily_unique_location_histogram_impl(user_codes.value(), location_codes.value(), days, mask_span(valid));
  });
  DailyLocationHistogram h = unwrap(std::move(result));
  // Both results become Arrow arrays held by Refs, so a failure on the second still releases the
  // first before the pair is packed as (counts, user-days).
  Ref counts(check(u64_results_into_arrow(std::move(h.counts))));
  Ref frequencies(check(u64_results_into_arrow(std::move(h.frequencies))));
  return check(PyTuple_Pack(2, counts.get(), frequencies.get()));
}

}  // namespace
}  // namespace trakelo::py
