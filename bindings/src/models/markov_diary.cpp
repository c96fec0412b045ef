// Markov activity diaries: chain counting, normalisation and CDF rows, the
// fit from observed rows, and diary generation (one agent or a batch). Every
// function keeps the interpreter lock; the fit and the batch run on the pool
// while the caller waits.
#include "models/markov_diary.h"

#include <optional>

#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/numpy_bridge.h"
#include "utils/py_helpers.h"

namespace trakelo::py {

namespace {

// Chunk width of the row-wise functions: 2S, S checked first.
std::size_t row_width(std::uint64_t slots_per_day) {
  // Exposes the Markov diary model to Python through several operations. It counts transitions
  // into a counts matrix, turns count rows into probabilities and cumulative rows, fits the matrix
  // from observed (uid, timestamp, location) columns, and generates diaries from a CDF matrix.
  // Matrices are passed as flat float64 arrays in rows of 2×slots_per_day values; row_width
  // derives that width after checking slots_per_day. The generators read their scalars through
  // generate_args. The single-agent form returns a (timestamps, locations) pair, and the batch
  // forms also return the starts and ends vectors as Python lists of ints.
  raise_if_error(check_slots_per_day(slots_per_day));
  return static_cast<std::size_t>(2 * slots_per_day);
}

PyObject* u64_list(const std::vector<std::uint64_t>& v) {
  // PyList_SET_ITEM steals each new int reference. Ref owns the list until release, so if a
  // conversion fails, the partly filled list is dropped.
  Ref list(check(PyList_New(static_cast<Py_ssize_t>(v.size()))));
  for (std::size_t i = 0; i < v.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), check(PyLong_FromUnsignedLongLong(v[i])));
  return list.release();
}

// (timestamps, locations, starts list, ends list), the arrays made by `make`.
template <class MakeI64, class MakeI32>
PyObject* diary_columns_into_python(DiaryColumns&& d, MakeI64 make_i64, MakeI32 make_i32) {
  Ref ts(check(make_i64(std::move(d.timestamps))));
  Ref locs(check(make_i32(std::move(d.locations))));
  Ref starts(u64_list(d.starts));
  Ref ends(u64_list(d.ends));
  return check(PyTuple_Pack(4, ts.get(), locs.get(), starts.get(), ends.get()));
}

TRAKELO_FUNCTION(markov_diary_update_chain,
                 "markov_diary_update_chain(values, shift, counts, slots_per_day=24)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  PyArrayObject* values = borrow_numpy_1d(a[0], NPY_UINT64, "values");
  const std::uint64_t shift = arg_u64(a[1], "shift");
  PyArrayObject* counts = borrow_numpy_1d(a[2], NPY_FLOAT64, "counts");
  // slots_per_day has a default of 24, so it is read through a.value rather than a[3].
  const std::uint64_t slots = arg_u64(a.value(3), "slots_per_day");
  const auto v = numpy_span<std::uint64_t>(values);
  const auto c = numpy_span<double>(counts);
  // The caller's counts are copied, so its array is left untouched and the updated counts come
  // back as a new array.
  std::vector<double> out(c.begin(), c.end());
  raise_if_error(markov_diary_update_chain_impl(v, shift, out, slots));
  return numpy_from_vector(std::move(out));
}

// The row-wise functions: (matrix, slots_per_day) -> a new matrix.
template <class A>
PyObject* row_wise(const A& a, std::vector<double> (*impl)(std::span<const double>, std::size_t)) {
  // a.name(0) gives error messages the caller's parameter name, which is counts or probs depending
  // on the binding.
  PyArrayObject* matrix = borrow_numpy_1d(a[0], NPY_FLOAT64, a.name(0));
  const std::uint64_t slots = arg_u64(a.value(1), "slots_per_day");
  const auto m = numpy_span<double>(matrix);
  // row_width validates slots before impl runs; with slots_per_day=24 each row holds 48 values.
  return numpy_from_vector(impl(m, row_width(slots)));
}

TRAKELO_FUNCTION(markov_diary_normalize,
                 "markov_diary_normalize(counts, slots_per_day=24)\n--\n\n") {
  return row_wise(bind(args, nargs, kwnames), &markov_diary_normalize_impl);
}

TRAKELO_FUNCTION(markov_diary_build_cdf,
                 "markov_diary_build_cdf(probs, slots_per_day=24)\n--\n\n") {
  return row_wise(bind(args, nargs, kwnames), &markov_diary_build_cdf_impl);
}

TRAKELO_FUNCTION(markov_diary_fit_from_arrays,
                 "markov_diary_fit_from_arrays(uids, timestamps_ns, loc_codes, n_individuals, slots_per_day=24)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  PyArrayObject* uids = borrow_numpy_1d(a[0], NPY_INT64, "uids");
  PyArrayObject* timestamps = borrow_numpy_1d(a[1], NPY_INT64, "timestamps_ns");
  PyArrayObject* locs = borrow_numpy_1d(a[2], NPY_INT64, "loc_codes");
  const std::uint64_t n_individuals = arg_u64(a[3], "n_individuals");
  const std::uint64_t slots = arg_u64(a.value(4), "slots_per_day");
  const auto u = numpy_span<std::int64_t>(uids);
  const auto t = numpy_span<std::int64_t>(timestamps);
  const auto l = numpy_span<std::int64_t>(locs);
  return numpy_from_vector(unwrap(markov_diary_fit_from_arrays_impl(u, t, l, n_individuals, slots)));
}

TRAKELO_FUNCTION(markov_diary_fit_from_arrow,
                 "markov_diary_fit_from_arrow(uids, timestamps_ns, loc_codes, n_individuals, slots_per_day=24)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  // The scalars are read first. Each Array then stays in scope, so its values view is readable
  // until the fit returns.
  const std::uint64_t n_individuals = arg_u64(a[3], "n_individuals");
  const std::uint64_t slots = arg_u64(a.value(4), "slots_per_day");
  Array uids = import_array(a[0]);
  const auto u = values_of<std::int64_t>(as_i64_array(*uids, "uids"));
  Array timestamps = import_array(a[1]);
  const auto t = values_of<std::int64_t>(as_i64_array(*timestamps, "timestamps_ns"));
  Array locs = import_array(a[2]);
  const auto l = values_of<std::int64_t>(as_i64_array(*locs, "loc_codes"));
  return check(f64_results_into_arrow(unwrap(markov_diary_fit_from_arrays_impl(u, t, l, n_individuals, slots))));
}

struct GenerateArgs {
  std::uint64_t diary_length = 0;
  std::int64_t start_ts = 0;
  std::uint64_t n_agents = 0;
  std::uint64_t seed = 0;
  std::uint64_t slots = 0;
};

// The scalars after `cdf_matrix`, in parameter order: diary_length,
// start_ts, n_agents (batch forms only), the seed, slots_per_day.
template <class A>
GenerateArgs generate_args(const A& a, bool batch) {
  GenerateArgs g;
  g.diary_length = arg_u64(a[1], "diary_length");
  g.start_ts = arg_i64(a[2], "start_ts");
  // `i` tracks the position of the next scalar. The batch forms read n_agents at 3, which moves
  // the seed and slots_per_day one place later: the seed is at 3 in markov_diary_generate and at 4
  // in the batch forms.
  int i = 3;
  if (batch) g.n_agents = arg_u64(a[i++], "n_agents");
  // a.name(i) makes the error name seed or master_seed, whichever parameter this binding has.
  g.seed = arg_u64(a[i], a.name(i));
  g.slots = arg_u64(a.value(i + 1), "slots_per_day");
  return g;
}

TRAKELO_FUNCTION(markov_diary_generate,
                 "markov_diary_generate(cdf_matrix, diary_length, start_ts, seed, slots_per_day=24)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  PyArrayObject* cdf = borrow_numpy_1d(a[0], NPY_FLOAT64, "cdf_matrix");
  const GenerateArgs g = generate_args(a, false);
  const auto c = numpy_span<double>(cdf);
  Diary d = unwrap(markov_diary_generate_checked(c, g.diary_length, g.start_ts, g.seed, g.slots));
  Ref ts(check(numpy_from_vector(std::move(d.timestamps))));
  Ref locs(check(numpy_from_vector(std::move(d.locations))));
  return check(PyTuple_Pack(2, ts.get(), locs.get()));
}

TRAKELO_FUNCTION(markov_diary_batch_generate,
                 "markov_diary_batch_generate(cdf_matrix, diary_length, start_ts, n_agents, master_seed, slots_per_day=24)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  // The batch forms accept None for cdf_matrix; cdf then stays null and the impl receives an empty
  // optional.
  PyArrayObject* cdf = is_none(a[0]) ? nullptr : borrow_numpy_1d(a[0], NPY_FLOAT64, "cdf_matrix");
  const GenerateArgs g = generate_args(a, true);
  std::optional<std::span<const double>> c;
  if (cdf) c = numpy_span<double>(cdf);
  return diary_columns_into_python(
      unwrap(markov_diary_batch_generate_impl(c, g.diary_length, g.start_ts, g.n_agents, g.seed, g.slots)),
      [](auto&& v) { return numpy_from_vector(std::move(v)); }, [](auto&& v) { return numpy_from_vector(std::move(v)); });
}

TRAKELO_FUNCTION(markov_diary_batch_generate_arrow,
                 "markov_diary_batch_generate_arrow(cdf_matrix, diary_length, start_ts, n_agents, master_seed, slots_per_day=24)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  // cdf_array is declared outside the if so that the span stored in c stays valid through the
  // generate call.
  const GenerateArgs g = generate_args(a, true);
  Array cdf_array;
  std::optional<std::span<const double>> c;
  if (!is_none(a[0])) {
    cdf_array = import_array(a[0]);
    c = f64_values(as_f64_array(*cdf_array, "cdf_matrix"));
  }
  return diary_columns_into_python(
      unwrap(markov_diary_batch_generate_impl(c, g.diary_length, g.start_ts, g.n_agents, g.seed, g.slots)),
      [](auto&& v) { return i64_results_into_arrow(std::move(v)); },
      [](auto&& v) { return i32_results_into_arrow(std::move(v)); });
}

}  // namespace
}  // namespace trakelo::py
