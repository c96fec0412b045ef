// interest_network: the columns are checked with the lock held, then the
// kernel runs with it released.
#include "measures/collective/interest_network.h"

#include "layout/trajectory_args.h"
#include "measures/collective/py_messages.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

// Location pairs come back as three parallel Arrow arrays: source rank, target rank and the count
// of distinct users shared by that pair.
TRAKELO_FUNCTION(interest_network, "interest_network(user_codes, location_ranks)\n--\n\nCount distinct users shared by each unordered pair of catalogue locations.") {
  auto a = bind(args, nargs, kwnames);
  auto [users_a, ranks_a] = import_arrays<2>(a);
  const ColumnView& users = as_nullable_u32_array(*users_a, "user_codes");
  const ColumnView& ranks = as_nullable_u32_array(*ranks_a, "location_ranks");
  // The nullable converters accept nulls, so nulls are refused here with the interest-network
  // message before the raw values reach the kernel.
  if (users.null_count > 0 || ranks.null_count > 0) raise_value_error(msg::kInterestNulls);
  auto result = allow_threads(
      [&] { return trakelo::interest_network(values_of<std::uint32_t>(users), values_of<std::uint32_t>(ranks)); });
  // A kernel error is raised by unwrap only after allow_threads has returned and the lock is held
  // again.
  InterestNetwork net = unwrap(std::move(result));
  Ref sources(u32_results_into_arrow(std::move(net.sources)));
  Ref targets(u32_results_into_arrow(std::move(net.targets)));
  Ref counts(u64_results_into_arrow(std::move(net.counts)));
  return check(PyTuple_Pack(3, sources.get(), targets.get(), counts.get()));
}

}  // namespace
}  // namespace trakelo::py
