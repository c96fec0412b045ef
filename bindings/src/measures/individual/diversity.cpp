// diversity_users: share of distinct contiguous sub-sequences per group.
#include "measures/individual/diversity.h"

#include "layout/validate.h"
#include "utils/binder.h"
#include "utils/py_helpers.h"
#include "utils/py_lists.h"

namespace trakelo::py {

namespace {

TRAKELO_FUNCTION(diversity_users, "diversity_users(location_ids, ends)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  Array ids_a = import_array(a[0]);
  Array ends_a = import_array(a[1]);
  // location_ids must be a UInt32 Arrow array; its values are copied into codes so the computation
  // below works on owned data while the lock is released.
  auto view = values_of<std::uint32_t>(as_u32_array(*ids_a, "location_ids"));
  std::vector<std::uint32_t> codes(view.begin(), view.end());
  // Group ranges come from ends, with codes.size() as the total row count.
  std::vector<Range> ranges = ranges_from_ends(*ends_a, codes.size());
  std::vector<double> out = allow_threads([&] { return diversity_users(codes, ranges); });
  return float_list(out);
}

}  // namespace
}  // namespace trakelo::py
