// recast_classify, recast_validate.
#include "social/recast.h"

#include <system_error>

#include "social/event_graphs.h"
#include "social/py_messages.h"
#include "social/social_args.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

// columns is filled from the four imported arrays kept in this struct, so the values it reads stay
// valid for as long as the RecastArgs exists.
struct RecastArgs {
  std::uint64_t node_count;
  Array users, locations, starts, ends;
  social::PresenceColumns columns;
  double p_rnd;
  std::uint64_t replicas, seed;
};

// Reads the nine arguments in signature order. It then runs both kernel validations before any
// kernel work, raising on the first error.
template <class Bound>
void recast_args(const Bound& a, RecastArgs& r) {
  r.node_count = arg_u64(a[0], "node_count");
  r.users = import_array(a[1]);
  r.locations = import_array(a[2]);
  r.starts = import_array(a[3]);
  r.ends = import_array(a[4]);
  r.columns.min_contact_ms = arg_i64(a[5], "min_contact_ms");
  r.p_rnd = arg_f64(a[6], "p_rnd");
  r.replicas = arg_u64(a[7], "replicas");
  r.seed = arg_u64(a[8], "seed");
  r.columns.users = u32_values(*r.users, "users");
  r.columns.locations = u32_values(*r.locations, "locations");
  r.columns.starts_ms = i64_values(*r.starts, "starts_ms");
  r.columns.ends_ms = i64_values(*r.ends, "ends_ms");
  raise_if_error(social::validate_recast_args(r.columns.users.size(), r.columns.locations.size(), r.columns.starts_ms,
                                              r.columns.ends_ms, r.columns.min_contact_ms, r.p_rnd, r.replicas));
  // node_count has its own check, separate from the column and parameter checks.
  raise_if_error(social::validate_node_count(r.node_count));
}

// Runs a kernel without the lock; replica threads the system cannot start
// are a RuntimeError.
template <class F>
auto run_recast(F&& f) {
  // The kernel returns a result or an error, and unwrap raises the error. Only std::system_error
  // is caught here, so other exceptions pass through unchanged.
  try {
    return unwrap(allow_threads(std::forward<F>(f)));
  } catch (const std::system_error& e) {
    throw PyException{PyExc_RuntimeError, msg::replica_threads_failed(e.what())};
  }
}

// Items 0 to 7 of both functions.
void append_recast(social::RecastOutput&& out, std::vector<PyObject*>& items) {
  items.push_back(u32_results_into_arrow(std::move(out.edge_from)));
  items.push_back(u32_results_into_arrow(std::move(out.edge_to)));
  items.push_back(f32_results_into_arrow(std::move(out.weight)));
  items.push_back(f32_results_into_arrow(std::move(out.overlap)));
  items.push_back(u8_results_into_arrow(std::move(out.edge_class)));
  items.push_back(PyFloat_FromDouble(out.weight_threshold));
  items.push_back(PyFloat_FromDouble(out.overlap_threshold));
  // n_windows is returned as a Python int.
  items.push_back(PyLong_FromUnsignedLongLong(out.n_windows));
}

// Runs the classification kernel and returns its eight items as a tuple.
TRAKELO_FUNCTION(recast_classify,
                 "recast_classify(node_count, users, locations, starts_ms, ends_ms, min_contact_ms, p_rnd, replicas, "
                 "seed)\n--\n\n") {
  RecastArgs r;
  recast_args(bind(args, nargs, kwnames), r);
  social::RecastOutput out =
      run_recast([&] { return social::recast_classify(r.node_count, r.columns, r.p_rnd, r.replicas, r.seed); });
  std::vector<PyObject*> items;
  items.reserve(8);
  append_recast(std::move(out), items);
  return tuple_of(std::move(items));
}

// Returns a list of 22 items. It has the eight classification items, four value arrays, six
// Float64 curves, and the four arrays of the observed windowed edge set.
TRAKELO_FUNCTION(recast_validate,
                 "recast_validate(node_count, users, locations, starts_ms, ends_ms, min_contact_ms, p_rnd, replicas, "
                 "seed)\n--\n\n") {
  RecastArgs r;
  recast_args(bind(args, nargs, kwnames), r);
  social::RecastValidation v =
      run_recast([&] { return social::recast_validate(r.node_count, r.columns, r.p_rnd, r.replicas, r.seed); });
  std::vector<PyObject*> items;
  items.reserve(22);
  // weight and overlap are copied before append_recast moves v.recast. They therefore appear
  // twice: at items 2 and 3, and again at items 8 and 9.
  std::vector<float> weights = v.recast.weight, overlap = v.recast.overlap;
  append_recast(std::move(v.recast), items);
  items.push_back(f32_results_into_arrow(std::move(weights)));
  items.push_back(f32_results_into_arrow(std::move(overlap)));
  items.push_back(f32_results_into_arrow(std::move(v.null_weights)));
  items.push_back(f32_results_into_arrow(std::move(v.null_overlaps)));
  // Items 12 to 17, in the order listed.
  for (auto* curve : {&v.curve, &v.null_mean, &v.null_std, &v.random_curve, &v.random_null_mean, &v.random_null_std})
    items.push_back(f64_results_into_arrow(std::move(*curve)));
  items.push_back(i64_results_into_arrow(std::move(v.observed.window_starts_ms)));
  items.push_back(u64_results_into_arrow(std::move(v.observed.edge_offsets)));
  items.push_back(u32_results_into_arrow(std::move(v.observed.edge_from)));
  items.push_back(u32_results_into_arrow(std::move(v.observed.edge_to)));
  // Every item is owned before anything is checked. A null then releases all the others before the
  // error is raised.
  std::vector<Ref> refs = own_all(std::move(items));
  Ref list(PyList_New(0));
  if (!list) throw_error_already_set();
  // PyList_Append adds its own reference, and refs drops the originals when it leaves scope.
  for (const Ref& item : refs)
    if (PyList_Append(list.get(), item.get()) < 0) throw_error_already_set();
  return list.release();
}

}  // namespace
}  // namespace trakelo::py
