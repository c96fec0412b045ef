// cluster_kmeans, cluster_gmm, cluster_standardized_kmeans_arrow.
#include "preprocessing/clustering.h"

#include "preprocessing/py_messages.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/py_helpers.h"
#include "utils/sequence_args.h"

namespace trakelo::py {

namespace {

// Reads arguments 1 to 4, all of which have defaults in the signatures, through a.value rather
// than a[].
ScalarClusterSettings scalar_settings(const auto& a) {
  ScalarClusterSettings s;
  s.n_clusters = arg_u64(a.value(1), "n_clusters");
  s.max_iter = arg_u64(a.value(2), "max_iter");
  s.tolerance = arg_f64(a.value(3), "tolerance");
  s.seed = arg_u64(a.value(4), "seed");
  return s;
}

// One Python int per label, in input order. The Ref releases the partial list if an item fails.
PyObject* labels_list(const std::vector<std::int64_t>& labels) {
  Ref out(check(PyList_New(static_cast<Py_ssize_t>(labels.size()))));
  for (std::size_t i = 0; i < labels.size(); ++i)
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), check(PyLong_FromLongLong(labels[i])));
  return out.release();
}

// Both scalar models keep the lock: the fit runs on the pool while the
// caller waits.
template <class Fit>
PyObject* scalar_clustering(const auto& a, Fit fit) {
  // The values are copied from the sequence, then moved into fit.
  std::vector<double> values = sequence_f64(a[0], "values");
  const ScalarClusterSettings s = scalar_settings(a);
  return labels_list(unwrap(fit(std::move(values), s)));
}

TRAKELO_FUNCTION(cluster_kmeans,
                 "cluster_kmeans(values, n_clusters=3, max_iter=300, tolerance=1e-4, seed=42)\n--\n\n"
                 "Cluster scalar values into `n_clusters` groups via K-Means.\n"
                 "Returns a label per input value in `0..n_clusters`.") {
  return scalar_clustering(bind(args, nargs, kwnames), cluster_kmeans_impl);
}

TRAKELO_FUNCTION(cluster_gmm,
                 "cluster_gmm(values, n_clusters=3, max_iter=100, tolerance=1e-4, seed=42)\n--\n\n"
                 "Cluster scalar values into `n_clusters` groups via Gaussian Mixture Model.\n"
                 "Returns a label per input value in `0..n_clusters`.") {
  return scalar_clustering(bind(args, nargs, kwnames), cluster_gmm_impl);
}

TRAKELO_FUNCTION(cluster_standardized_kmeans_arrow,
                 "cluster_standardized_kmeans_arrow(first, second, n_clusters=3, max_iter=300, tolerance=1e-4, "
                 "seed=0, n_init=1)\n--\n\n"
                 "Standardize two Arrow float64 feature columns and cluster their rows via\n"
                 "multi-start K-Means.  The output is an Arrow int32 array aligned to inputs.") {
  auto a = bind(args, nargs, kwnames);
  Array first_array = import_array(a[0]);
  Array second_array = import_array(a[1]);
  const std::uint64_t k = arg_u64(a.value(2), "n_clusters");
  const std::uint64_t max_iter = arg_u64(a.value(3), "max_iter");
  const double tolerance = arg_f64(a.value(4), "tolerance");
  const std::uint64_t seed = arg_u64(a.value(5), "seed");
  // Values below 1 are raised to 1, so n_init=0 runs a single start.
  const std::uint64_t n_init = std::max<std::uint64_t>(arg_u64(a.value(6), "n_init"), 1);
  // The kernel receives the squared tolerance. For example, tolerance 1e-4 is passed as 1e-8.
  const double tol2 = tolerance * tolerance;
  auto first = f64_values(as_f64_array(*first_array, "first"));
  auto second = f64_values(as_f64_array(*second_array, "second"));
  if (first.size() != second.size()) raise_value_error(msg::kFirstSecondLength);
  // Rows are interleaved, with row i at 2i and 2i+1. For example, first=[1,2] and second=[3,4]
  // give [1,3,2,4].
  std::vector<double> features(2 * first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    features[2 * i] = first[i];
    features[2 * i + 1] = second[i];
  }
  // Runs without the lock. features is a private vector, and the two input spans are not touched
  // inside.
  std::vector<std::size_t> labels = unwrap(allow_threads(
      [&] { return cluster_standardized_kmeans_impl(features, k, max_iter, tol2, seed, n_init); }));
  // size_t labels are narrowed to int32 for the Arrow int32 output.
  std::vector<std::int32_t> out(labels.begin(), labels.end());
  return i32_results_into_arrow(std::move(out));
}

}  // namespace
}  // namespace trakelo::py
