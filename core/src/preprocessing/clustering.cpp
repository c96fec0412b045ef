/*
 * Clusters scalar values with k-means or a Gaussian mixture, and two-column features with
 * standardized k-means, returning one label per row. The scalar paths validate the values and
 * round them to single precision, then fit k-means with repeated k-means++ seeding from one seeded
 * stream and keep the lowest-inertia run. The mixture starts from that fit, takes its first
 * components from hard assignments, then alternates expectation and maximisation until the
 * per-sample log-likelihood settles. Per-row work runs on the pool in fixed chunks whose partial
 * sums are merged in chunk order. The two-column path standardizes each column and runs seeded
 * restarts serially.
 */
#include "preprocessing/clustering.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <numbers>

#include "preprocessing/messages.h"
#include "utils/parallel.h"
#include "utils/random.h"

namespace trakelo {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Rows per task; partial sums are merged in chunk order, so results do not
// depend on the number of threads.
constexpr std::size_t kChunk = 16384;

// ---- scalar k-means ---------------------------------------------------------

std::size_t nearest(double x, std::span<const double> c) {
  std::size_t best = 0;
  double best_d = kInf;
  for (std::size_t j = 0; j < c.size(); ++j) {
    const double d = (x - c[j]) * (x - c[j]);
    // The strict comparison sends ties to the lowest-index centre.
    if (d < best_d) {
      best_d = d;
      best = j;
    }
  }
  return best;
}

struct Accumulated {
  std::vector<double> sums;
  std::vector<std::uint64_t> counts;
  double inertia = 0.0;
};

// One assignment pass: per-chunk sums, counts and inertia against the current centres, merged in
// chunk order into the totals.
Accumulated assign_and_sum(std::span<const double> x, std::span<const double> c) {
  const std::size_t k = c.size(), chunks = ceil_div(x.size(), kChunk);
  std::vector<Accumulated> parts(chunks);
  parallel_chunks(x.size(), kChunk, [&](std::size_t ci, std::size_t b, std::size_t e) {
    Accumulated& p = parts[ci];
    p.sums.assign(k, 0.0);
    p.counts.assign(k, 0);
    for (std::size_t i = b; i < e; ++i) {
      const std::size_t j = nearest(x[i], c);
      p.sums[j] += x[i];
      ++p.counts[j];
      p.inertia += (x[i] - c[j]) * (x[i] - c[j]);
    }
  });
  Accumulated total{std::vector<double>(k, 0.0), std::vector<std::uint64_t>(k, 0), 0.0};
  for (const Accumulated& p : parts) {
    for (std::size_t j = 0; j < k; ++j) {
      total.sums[j] += p.sums[j];
      total.counts[j] += p.counts[j];
    }
    total.inertia += p.inertia;
  }
  return total;
}

std::vector<double> kmeanspp_1d(std::span<const double> x, std::size_t k, rng::Xoshiro256pp& g) {
  const std::size_t n = x.size();
  // The first centre is uniform; each later one is drawn with probability proportional to its
  // squared distance to the nearest centre chosen so far.
  std::vector<double> c{x[rng::index_draw(g, n)]};
  std::vector<double> dist(n, kInf);
  while (c.size() < k) {
    const double last = c.back();
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      // dist keeps the minimum over all chosen centres, so each round only needs to compare
      // against the newest centre.
      dist[i] = std::min(dist[i], (x[i] - last) * (x[i] - last));
      total += dist[i];
    }
    std::size_t pick = n - 1;
    // When all distances are zero (every value already a centre) or the total is not finite, a
    // uniform pick is used, and it may repeat a centre.
    if (!(total > 0.0) || !std::isfinite(total)) {
      pick = rng::index_draw(g, n);
    } else {
      const double target = rng::unit_draw53(g) * total;
      double run = 0.0;
      for (std::size_t i = 0; i < n; ++i)
        if ((run += dist[i]) >= target) {
          pick = i;
          break;
        }
    }
    c.push_back(x[pick]);
  }
  return c;
}

struct KmeansFit {
  std::vector<double> centres;
  double inertia = kInf;
};

Result<KmeansFit> fit_kmeans_1d(std::span<const double> x, std::size_t k, std::uint64_t max_iter, double tol,
                                std::size_t runs, rng::Xoshiro256pp& g) {
  KmeansFit best;
  for (std::size_t r = 0; r < runs; ++r) {
    std::vector<double> c = kmeanspp_1d(x, k, g);
    for (std::uint64_t it = 0; it < max_iter; ++it) {
      const Accumulated a = assign_and_sum(x, c);
      double shift = 0.0;
      for (std::size_t j = 0; j < k; ++j) {
        // An empty cluster keeps its centre.
        if (a.counts[j] == 0) continue;
        const double moved = a.sums[j] / static_cast<double>(a.counts[j]);
        // shift sums the squared centre moves and is compared with tol after the update.
        shift += (moved - c[j]) * (moved - c[j]);
        c[j] = moved;
      }
      if (shift <= tol) break;
    }
    // Inertia is recomputed against the final centres.
    const double inertia = assign_and_sum(x, c).inertia;
    // The strict comparison keeps the earlier run on ties.
    if (inertia < best.inertia) best = {std::move(c), inertia};
  }
  // Empty when no run has inertia below infinity, e.g. when squared differences overflow or runs
  // is 0.
  if (best.centres.empty()) return fail(msg::kKmeansNoImprovement);
  return best;
}

// Values as the single-precision column the models are fitted on.
std::vector<double> to_f32_values(std::vector<double> values) {
  // Each value is rounded to the nearest float and widened back, so the fits see exactly the
  // single-precision values.
  for (double& v : values) v = static_cast<double>(static_cast<float>(v));
  return values;
}

bool all_finite(std::span<const double> v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

std::vector<std::int64_t> nearest_labels(std::span<const double> x, std::span<const double> c) {
  std::vector<std::int64_t> labels(x.size());
  parallel_chunks(x.size(), kChunk, [&](std::size_t, std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) labels[i] = static_cast<std::int64_t>(nearest(x[i], c));
  });
  return labels;
}

// ---- scalar Gaussian mixture --------------------------------------------------

struct Mixture {
  std::vector<double> log_weight, mean, var;
};

// Weighted log densities of x under every component.
void log_densities(double x, const Mixture& m, std::span<double> out) {
  for (std::size_t j = 0; j < out.size(); ++j) {
    const double d = x - m.mean[j];
    // This is the log of the weight times the normal density: log w - (log(2 pi var) + d^2 / var)
    // / 2.
    out[j] = m.log_weight[j] - 0.5 * (std::log(2.0 * std::numbers::pi * m.var[j]) + d * d / m.var[j]);
  }
}

double log_sum_exp(std::span<const double> v) {
  const double top = *std::max_element(v.begin(), v.end());
  // A top of -inf (every term -inf) or +inf is returned as is, which avoids -inf - (-inf) = NaN.
  if (!std::isfinite(top)) return top;
  double s = 0.0;
  // Subtracting the maximum keeps every exp at most 1, so no term overflows.
  for (double a : v) s += std::exp(a - top);
  return top + std::log(s);
}

struct EStep {
  std::vector<double> nk, s1, s2;  // responsibilities, and their moments about the old means
  double log_likelihood = 0.0;
};

EStep expectation(std::span<const double> x, const Mixture& m) {
  const std::size_t k = m.mean.size(), chunks = ceil_div(x.size(), kChunk);
  std::vector<EStep> parts(chunks);
  parallel_chunks(x.size(), kChunk, [&](std::size_t ci, std::size_t b, std::size_t e) {
    EStep& p = parts[ci];
    p.nk.assign(k, 0.0);
    p.s1.assign(k, 0.0);
    p.s2.assign(k, 0.0);
    std::vector<double> lp(k);
    for (std::size_t i = b; i < e; ++i) {
      log_densities(x[i], m, lp);
      const double lse = log_sum_exp(lp);
      p.log_likelihood += lse;
      for (std::size_t j = 0; j < k; ++j) {
        // The responsibility is r = exp(lp_j - lse); the moments use d about the current means so
        // that maximisation can shift them.
        const double r = std::exp(lp[j] - lse), d = x[i] - m.mean[j];
        p.nk[j] += r;
        p.s1[j] += r * d;
        p.s2[j] += r * d * d;
      }
    }
  });
  EStep total{std::vector<double>(k, 0.0), std::vector<double>(k, 0.0), std::vector<double>(k, 0.0), 0.0};
  for (const EStep& p : parts) {
    for (std::size_t j = 0; j < k; ++j) {
      total.nk[j] += p.nk[j];
      total.s1[j] += p.s1[j];
      total.s2[j] += p.s2[j];
    }
    total.log_likelihood += p.log_likelihood;
  }
  return total;
}

// New parameters from the moments; false when a variance is not positive.
bool maximisation(const EStep& e, std::size_t n, double reg, Mixture& m) {
  for (std::size_t j = 0; j < m.mean.size(); ++j) {
    const double nk = e.nk[j] + 10.0 * DBL_EPSILON;  // an empty component keeps finite parameters
    // shift is mean_new - mean_old, and s2 / nk - shift^2 is the variance about the new mean; e.g.
    // points 1 and 3 with old mean 1 give nk 2, s1 2, s2 4, shift 1 and variance 4 / 2 - 1 = 1.
    const double shift = e.s1[j] / nk;
    m.log_weight[j] = std::log(nk / static_cast<double>(n));
    m.mean[j] += shift;
    m.var[j] = e.s2[j] / nk - shift * shift + reg;
    // A NaN variance fails this test too.
    if (!(m.var[j] > 0.0)) return false;
  }
  return true;
}

// The checks both scalar models make, in order, with each model's wording.
struct ScalarChecks {
  // wrap is applied to each of the three messages below; the sample-count and finiteness failures
  // are reported unwrapped.
  std::string (*wrap)(std::string_view);
  const char *zero_clusters, *tolerance, *max_iter;
};
const ScalarChecks kKmeansChecks{msg::invalid_hyperparameter, msg::kKmeansZeroClusters, msg::kKmeansTolerance,
                                 msg::kKmeansMaxIter};
const ScalarChecks kGmmChecks{msg::invalid_value, msg::kGmmZeroClusters, msg::kGmmTolerance, msg::kGmmMaxIter};

// The values as the single-precision column, or the first failing check.
Result<std::vector<double>> scalar_values(std::vector<double> values, const ScalarClusterSettings& s,
                                          const ScalarChecks& c) {
  // The sample count is checked first, so zero values with zero clusters reach the zero-clusters
  // check.
  if (values.size() < s.n_clusters) return fail(msg::too_few_samples(s.n_clusters, values.size()));
  std::vector<double> x = to_f32_values(std::move(values));
  if (s.n_clusters == 0) return fail(c.wrap(c.zero_clusters));
  // NaN is not greater than 0 either: it would never let the fit converge.
  if (!(static_cast<float>(s.tolerance) > 0.0f)) return fail(c.wrap(c.tolerance));
  if (s.max_iter == 0) return fail(c.wrap(c.max_iter));
  // Finiteness is checked on the rounded values, so a double too large for float, which rounds to
  // infinity, fails here.
  if (!all_finite(x)) return fail(msg::kValuesFinite);
  return x;
}

// ---- standardized two-column k-means -------------------------------------------

double sq2(const double* a, const double* b) {
  const double d0 = a[0] - b[0], d1 = a[1] - b[1];
  return d0 * d0 + d1 * d1;
}

struct Run {
  std::vector<std::size_t> labels;
  double inertia = 0.0;
};

// One restart: k-means++ seeding from its own seed, then Lloyd iterations that stop when the
// largest squared centre move is at most tol2. Labels come from the last assignment pass, and
// inertia pairs them with the centres as last moved.
Run standardized_run(std::span<const double> z, std::size_t n, std::size_t k, std::uint64_t max_iter, double tol2,
                     std::uint64_t seed) {
  rng::Xoshiro256pp g(seed);
  std::vector<double> centres(2 * k);
  auto set_centre = [&](std::size_t j, std::size_t row) {
    centres[2 * j] = z[2 * row];
    centres[2 * j + 1] = z[2 * row + 1];
  };
  set_centre(0, rng::index_draw(g, n));
  std::vector<double> dist(n, kInf);
  for (std::size_t j = 1; j < k; ++j) {
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double d = sq2(&z[2 * i], &centres[2 * (j - 1)]);
      if (d < dist[i]) dist[i] = d;
      total += dist[i];
    }
    std::size_t pick = n - 1;
    // Only an exactly zero total falls back to a uniform pick.
    if (total == 0.0) {
      pick = rng::index_draw(g, n);
    } else {
      const double target = rng::unit_draw53(g) * total;
      double run = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        run += dist[i];
        if (run >= target) {
          pick = i;
          break;
        }
      }
    }
    set_centre(j, pick);
  }
  Run out{std::vector<std::size_t>(n, 0), 0.0};
  std::vector<std::uint64_t> counts(k);
  std::vector<double> sums(2 * k);
  for (std::uint64_t it = 0; it < max_iter; ++it) {
    std::fill(counts.begin(), counts.end(), 0);
    std::fill(sums.begin(), sums.end(), 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      double best = kInf;
      std::size_t label = 0;
      for (std::size_t j = 0; j < k; ++j) {
        const double d = sq2(&z[2 * i], &centres[2 * j]);
        if (d < best) {
          best = d;
          label = j;
        }
      }
      out.labels[i] = label;
      ++counts[label];
      sums[2 * label] += z[2 * i];
      sums[2 * label + 1] += z[2 * i + 1];
    }
    double shift = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      if (counts[j] == 0) continue;
      const double moved[2] = {sums[2 * j] / static_cast<double>(counts[j]),
                               sums[2 * j + 1] / static_cast<double>(counts[j])};
      const double m = sq2(&centres[2 * j], moved);
      // Convergence uses the largest squared move of any centre, not the sum.
      if (m > shift) shift = m;
      centres[2 * j] = moved[0];
      centres[2 * j + 1] = moved[1];
    }
    if (shift <= tol2) break;
  }
  for (std::size_t i = 0; i < n; ++i) out.inertia += sq2(&z[2 * i], &centres[2 * out.labels[i]]);
  return out;
}

}  // namespace

Result<std::vector<std::int64_t>> cluster_kmeans_impl(std::vector<double> values, const ScalarClusterSettings& s) {
  Result<std::vector<double>> checked = scalar_values(std::move(values), s, kKmeansChecks);
  if (!checked) return fail(checked.error());
  const std::vector<double>& x = checked.value();
  const float tol = static_cast<float>(s.tolerance);
  rng::Xoshiro256pp g(s.seed);
  // Ten k-means++ restarts from one stream, with the tolerance taken at float precision.
  Result<KmeansFit> fit = fit_kmeans_1d(x, s.n_clusters, s.max_iter, tol, 10, g);
  if (!fit) return fail(fit.error());
  return nearest_labels(x, fit.value().centres);
}

Result<std::vector<std::int64_t>> cluster_gmm_impl(std::vector<double> values, const ScalarClusterSettings& s) {
  Result<std::vector<double>> checked = scalar_values(std::move(values), s, kGmmChecks);
  if (!checked) return fail(checked.error());
  const std::vector<double>& x = checked.value();
  const float tol = static_cast<float>(s.tolerance);
  const std::size_t n = x.size(), k = s.n_clusters;
  // 1e-6 here and 1e-4 below are taken at float precision, matching the single-precision values.
  const double reg = static_cast<double>(1e-6f);
  rng::Xoshiro256pp g(s.seed);
  Result<KmeansFit> init = fit_kmeans_1d(x, k, 300, static_cast<double>(1e-4f), 10, g);
  if (!init) return fail(msg::gmm_initial_kmeans(init.error()));
  // Hard k-means responsibilities give the starting components.
  Mixture m{std::vector<double>(k), init.value().centres, std::vector<double>(k, 0.0)};
  {
    // Hard responsibilities: each value counts fully for its nearest centre, with moments about
    // that centre; one maximisation then gives the weights, means and variances.
    EStep hard{std::vector<double>(k, 0.0), std::vector<double>(k, 0.0), std::vector<double>(k, 0.0), 0.0};
    const std::vector<std::int64_t> labels = nearest_labels(x, m.mean);
    for (std::size_t i = 0; i < n; ++i) {
      const auto j = static_cast<std::size_t>(labels[i]);
      const double d = x[i] - m.mean[j];
      hard.nk[j] += 1.0;
      hard.s1[j] += d;
      hard.s2[j] += d * d;
    }
    if (!maximisation(hard, n, reg, m)) return fail(msg::gmm_linalg(msg::kGmmNonPositiveVariance));
  }
  double previous = -kInf;
  bool converged = false;
  for (std::uint64_t it = 0; it < s.max_iter; ++it) {
    const EStep e = expectation(x, m);
    // The per-sample mean log-likelihood under the parameters from before this maximisation.
    const double bound = e.log_likelihood / static_cast<double>(n);
    if (!std::isfinite(bound)) return fail(msg::kGmmNoLowerBound);
    if (!maximisation(e, n, reg, m)) return fail(msg::gmm_linalg(msg::kGmmNonPositiveVariance));
    // Checked after the update, so converged parameters include one more maximisation; the first
    // iteration never converges because previous is -inf.
    if (std::fabs(bound - previous) < tol) {
      converged = true;
      break;
    }
    previous = bound;
  }
  // Running out of max_iter is a failure, not a result.
  if (!converged) return fail(msg::gmm_not_converged(1));
  std::vector<std::int64_t> labels(n);
  parallel_chunks(n, kChunk, [&](std::size_t, std::size_t b, std::size_t e) {
    std::vector<double> lp(k);
    for (std::size_t i = b; i < e; ++i) {
      log_densities(x[i], m, lp);
      labels[i] = std::max_element(lp.begin(), lp.end()) - lp.begin();  // first maximum: lowest index on ties
    }
  });
  return labels;
}

Result<std::vector<std::size_t>> cluster_standardized_kmeans_impl(std::span<const double> features,
                                                                  std::uint64_t n_clusters, std::uint64_t max_iter,
                                                                  double tol2, std::uint64_t seed,
                                                                  std::uint64_t n_init) {
  // features holds interleaved (a, b) pairs; an odd trailing value is ignored.
  const std::size_t n = features.size() / 2;
  if (n < n_clusters) return fail(msg::too_few_samples(n_clusters, n));
  if (n_clusters == 0) return fail(msg::kStandardizedZeroClusters);
  if (!all_finite(features)) return fail(msg::kFeaturesFinite);
  std::vector<double> z(2 * n);
  for (std::size_t c = 0; c < 2; ++c) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += features[2 * i + c];
    const double mean = sum / static_cast<double>(n);
    double ss = 0.0;
    for (std::size_t i = 0; i < n; ++i) ss += (features[2 * i + c] - mean) * (features[2 * i + c] - mean);
    // Population standard deviation; e.g. column 2, 4, 6 gives mean 4, sd sqrt(8 / 3) of about
    // 1.633, and z of about -1.22, 0, 1.22. A constant column becomes all zeros.
    const double sd = std::sqrt(ss / static_cast<double>(n));
    for (std::size_t i = 0; i < n; ++i) z[2 * i + c] = sd == 0.0 ? 0.0 : (features[2 * i + c] - mean) / sd;
  }
  Run best;
  // An n_init of 0 still runs once.
  for (std::uint64_t r = 0; r < std::max<std::uint64_t>(n_init, 1); ++r) {
    // Restart r uses seed + r.
    Run run = standardized_run(z, n, n_clusters, max_iter, tol2, seed + r);
    // Only a strictly smaller inertia replaces the first run.
    if (r == 0 || run.inertia < best.inertia) best = std::move(run);
  }
  return std::move(best.labels);
}

}  // namespace trakelo
