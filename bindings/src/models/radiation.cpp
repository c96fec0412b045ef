// model_radiation_probabilities (NumPy in, lists out, lock held),
// model_radiation_flows_arrow and model_radiation_sample_flows_arrow (Arrow
// in and out, lock released for the kernels).
#include "models/radiation.h"

#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/numpy_bridge.h"
#include "utils/py_helpers.h"
#include "utils/py_lists.h"

namespace trakelo::py {
namespace {

// Converts the origins, destinations and values of the positive entries into Arrow arrays, in that
// order, and packs them into a 3-tuple. PyTuple_Pack adds its own reference to each array, so the
// Refs can drop theirs on return.
PyObject* arrow_triple(PositiveEntries<std::uint32_t>&& e) {
  Ref o(check(u32_results_into_arrow(std::move(e.origins))));
  Ref d(check(u32_results_into_arrow(std::move(e.destinations))));
  Ref v(check(f64_results_into_arrow(std::move(e.values))));
  return PyTuple_Pack(3, o.get(), d.get(), v.get());
}

// The four location columns as Float64 Arrow arrays (positions 0..3).
struct ArrowLocations {
  // Holds the imported arrays for as long as the spans in cols point into their buffers.
  Array arrays[4];
  std::span<const double> cols[4];
};
// Only imports the four arrays. Callers read the trailing scalar argument between this call and
// typed_locations, so argument errors surface in that order.
void import_locations(const auto& a, ArrowLocations& out) {
  for (int i = 0; i < 4; ++i) out.arrays[i] = import_array(a[i]);
}
// Must run after import_locations, since it dereferences out.arrays. Each array is checked as
// Float64, errors use the argument's own name, and cols is filled with views of the values.
void typed_locations(const auto& a, ArrowLocations& out) {
  for (int i = 0; i < 4; ++i) out.cols[i] = f64_values(as_f64_array(*out.arrays[i], a.name(i)));
}

// The four columns are borrowed as 1-D float64 NumPy arrays and viewed in place. The kernel runs
// with the lock held, and origins, destinations and probabilities come back as three Python lists
// in a tuple.
TRAKELO_FUNCTION(model_radiation_probabilities,
                 "model_radiation_probabilities(latitudes, longitudes, relevances, tot_outflows)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  PyArrayObject* arrays[4];
  for (int i = 0; i < 4; ++i) arrays[i] = borrow_numpy_1d(a[i], NPY_FLOAT64, a.name(i));
  std::span<const double> cols[4];
  for (int i = 0; i < 4; ++i) cols[i] = numpy_span<double>(arrays[i]);
  RadiationEntries e = unwrap(model_radiation_probabilities_impl(cols[0], cols[1], cols[2], cols[3]));
  // Each uint32 index becomes a Python int.
  auto as_int = [](std::uint32_t v) { return PyLong_FromUnsignedLong(v); };
  Ref o(list_of(e.origins, as_int));
  Ref d(list_of(e.destinations, as_int));
  Ref p(float_list(e.probabilities));
  return PyTuple_Pack(3, o.get(), d.get(), p.get());
}

TRAKELO_FUNCTION(model_radiation_flows_arrow,
                 "model_radiation_flows_arrow(latitudes, longitudes, relevances, tot_outflows, out_format)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  ArrowLocations loc;
  import_locations(a, loc);
  const std::string out_format = arg_str(a[4], "out_format");
  typed_locations(a, loc);
  // The kernel only reads the spans, and loc keeps their arrays alive while the lock is released.
  auto entries = allow_threads(
      [&] { return model_radiation_probabilities_impl(loc.cols[0], loc.cols[1], loc.cols[2], loc.cols[3]); });
  const RadiationEntries e = unwrap(std::move(entries));
  // Only the exact string "flows" passes true; any other out_format passes false.
  return arrow_triple(radiation_values(e, loc.cols[3], out_format == "flows"));
}

TRAKELO_FUNCTION(model_radiation_sample_flows_arrow,
                 "model_radiation_sample_flows_arrow(latitudes, longitudes, relevances, tot_outflows, seed)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  ArrowLocations loc;
  import_locations(a, loc);
  const std::uint64_t seed = arg_u64(a[4], "seed");
  typed_locations(a, loc);
  RadiationEntries e;
  // Both kernels run in one release of the lock. e is filled inside the lambda because
  // sampled_radiation_flows needs the entries together with the counts afterwards. If the
  // probabilities fail, their error is returned and e stays default-constructed.
  auto trips = allow_threads([&]() -> Result<std::vector<std::uint64_t>> {
    auto entries = model_radiation_probabilities_impl(loc.cols[0], loc.cols[1], loc.cols[2], loc.cols[3]);
    if (!entries.ok()) return fail(entries.error());
    e = std::move(entries).value();
    return model_radiation_sample_flows_impl(e, loc.cols[3], seed);
  });
  const std::vector<std::uint64_t> counts = unwrap(std::move(trips));
  return arrow_triple(sampled_radiation_flows(e, counts));
}

}  // namespace
}  // namespace trakelo::py
