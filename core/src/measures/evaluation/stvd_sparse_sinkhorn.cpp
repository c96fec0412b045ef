#include "measures/evaluation/stvd_sparse_sinkhorn.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <limits>
#include <vector>

#include "measures/evaluation/messages.h"
#include "utils/helpers.h"
#include "utils/parallel.h"

namespace trakelo {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr std::size_t kRowChunk = 2048;
constexpr float kInf = std::numeric_limits<float>::infinity();

// One compressed side of the graph: offsets into entries.
struct GraphSide {
  std::span<const std::uint32_t> offsets;
  std::span<const Candidate> entries;
  std::size_t rows() const { return offsets.size() - 1; }
};

struct Normalized {
  std::vector<float> p;  // weights / (sum + 1e-7)
  std::vector<float> l;  // ln p, -inf where p <= 0
};

Normalized normalize_weights(const std::vector<float>& w) {
  float s = -0.0f;
  for (float x : w) s += x;
  s += 1e-7f;
  Normalized out{std::vector<float>(w.size()), std::vector<float>(w.size())};
  for (std::size_t i = 0; i < w.size(); ++i) {
    const float p = w[i] / s;
    out.p[i] = p;
    out.l[i] = p <= 0.0f ? -kInf : std::log(p);
  }
  return out;
}

// log-sum-exp of (other[j] - cost) / eps over one row's entries; -inf for
// an empty row.
float row_log_mass(std::span<const Candidate> row, const std::vector<float>& other, float eps) {
  float m = -kInf;
  for (const Candidate& c : row) {
    const float x = (other[c.other] - c.cost) / eps;
    if (x > m) m = x;
  }
  if (!std::isfinite(m)) return m;
  float s = 0.0f;
  for (const Candidate& c : row) s += std::exp((other[c.other] - c.cost) / eps - m);
  return m + std::log(s);
}

std::span<const Candidate> row_of(const GraphSide& side, std::size_t r) {
  return side.entries.subspan(side.offsets[r], side.offsets[r + 1] - side.offsets[r]);
}

// New duals of one side. A zero-weight visit carries no mass: its dual is
// -inf outright (not -inf minus a log mass that may be -inf too).
std::vector<float> update_duals(const std::vector<float>& other, const GraphSide& side, const std::vector<float>& l,
                                float eps) {
  std::vector<float> out(side.rows());
  parallel_ranges(out.size(), kRowChunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r)
      out[r] = l[r] == -kInf ? -kInf : eps * (l[r] - row_log_mass(row_of(side, r), other, eps));
  });
  return out;
}

// Largest |row mass - p_r| of one side; NaN when any row's error is NaN (a
// NaN never passes the tolerance). One exponential of the summed logs, so
// large duals neither overflow nor underflow.
float max_marginal_error(const std::vector<float>& own, const std::vector<float>& other, const GraphSide& side,
                         const std::vector<float>& p, float eps) {
  const std::size_t n = side.rows();
  std::vector<float> part(ceil_div(n, kRowChunk), 0.0f);
  parallel_chunks(n, kRowChunk, [&](std::size_t c, std::size_t b, std::size_t e) {
    float worst = 0.0f;
    for (std::size_t r = b; r < e; ++r) {
      if (p[r] == 0.0f) continue;  // no mass expected, none sent
      const float err = std::fabs(std::exp(own[r] / eps + row_log_mass(row_of(side, r), other, eps)) - p[r]);
      if (std::isnan(err)) {
        worst = err;
        break;
      }
      if (err > worst) worst = err;
    }
    part[c] = worst;
  });
  float worst = 0.0f;
  for (float x : part) {
    if (std::isnan(x)) return x;
    if (x > worst) worst = x;
  }
  return worst;
}

// Transport cost over the rows, summed per fixed chunk and the chunks in
// order. A pair with a zero-weight visit contributes exactly 0.
float compute_distance(const std::vector<float>& f, const std::vector<float>& g, const GraphSide& rows,
                       const std::vector<float>& pa, const std::vector<float>& pb, float eps) {
  const std::size_t n = rows.rows();
  std::vector<float> part(ceil_div(n, kRowChunk), 0.0f);
  parallel_chunks(n, kRowChunk, [&](std::size_t c, std::size_t b, std::size_t e) {
    float sum = -0.0f;
    for (std::size_t r = b; r < e; ++r) {
      if (pa[r] == 0.0f) continue;
      float t = -0.0f;
      for (const Candidate& x : row_of(rows, r))
        if (pb[x.other] != 0.0f) t += x.cost * std::exp(((f[r] + g[x.other]) - x.cost) / eps);
      sum += t;
    }
    part[c] = sum;
  });
  float total = -0.0f;
  for (float x : part) total += x;
  return total;
}

// The larger of two errors; NaN when either is NaN (a NaN never passes).
float nan_or_max(float x, float y) {
  return std::isnan(x) || std::isnan(y) ? std::numeric_limits<float>::quiet_NaN() : std::max(x, y);
}

float max_of(const std::vector<float>& v) { return *std::max_element(v.begin(), v.end()); }

// Single-precision weights, or nullopt when one is negative, not finite, or
// too large for single precision.
std::optional<std::vector<float>> checked_weights(std::span<const double> w) {
  std::vector<float> out(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (!std::isfinite(w[i]) || w[i] < 0) return std::nullopt;
    out[i] = static_cast<float>(w[i]);
    if (!std::isfinite(out[i])) return std::nullopt;
  }
  return out;
}

// The sums that must be positive: in double precision as given, and in
// single precision as solved (weights that all round to zero are refused).
bool positive_sums(std::span<const double> w, const std::vector<float>& wf) {
  double s = -0.0;
  for (double x : w) s += x;
  float sf = -0.0f;
  for (float x : wf) sf += x;
  return s > 0 && sf > 0;
}

bool float_sum_finite(const std::vector<float>& wf) {
  float sf = -0.0f;
  for (float x : wf) sf += x;
  return std::isfinite(sf);
}

bool positive_in_single(double v) {
  if (!(v > 0) || !std::isfinite(v)) return false;
  const float f = static_cast<float>(v);
  return f > 0 && std::isfinite(f);
}

struct OwnedSide {
  std::vector<double> lat, lng, time, weight;
  explicit OwnedSide(const WeightedVisits& s)
      : lat(s.lat.begin(), s.lat.end()),
        lng(s.lng.begin(), s.lng.end()),
        time(s.time.begin(), s.time.end()),
        weight(s.weight.begin(), s.weight.end()) {}
  VisitColumns visits() const { return {lat, lng, time}; }
};

}  // namespace

Result<StvdCost> sparse_stvd_emd_impl(const WeightedVisits& a_in, const WeightedVisits& b_in, double alpha,
                                    double period, const SinkhornSettings& settings,
                                    const CandidateSearchConfig& config) {
  if (a_in.lat.empty() || b_in.lat.empty()) return fail(msg::kStvdEmpty);
  const std::size_t na = a_in.lat.size(), nb = b_in.lat.size();
  if (a_in.lng.size() != na || a_in.time.size() != na || a_in.weight.size() != na) return fail(msg::kStvdLengthsA);
  if (b_in.lng.size() != nb || b_in.time.size() != nb || b_in.weight.size() != nb) return fail(msg::kStvdLengthsB);
  if (na > std::numeric_limits<std::uint32_t>::max() || nb > std::numeric_limits<std::uint32_t>::max())
    return fail(msg::kStvdTooManyVisits);
  // The caller's buffers are read once; every later step sees this copy.
  const OwnedSide a(a_in), b(b_in);
  if (period <= 0) return fail(msg::kStvdPeriodPositive);
  if (!std::isfinite(alpha) || !std::isfinite(period)) return fail(msg::kStvdAlphaPeriodFinite);
  for (const OwnedSide* s : {&a, &b})
    if (!all_finite(s->lat) || !all_finite(s->lng) || !all_finite(s->time)) return fail(msg::kStvdCoordinatesFinite);
  auto wa = checked_weights(a.weight);
  if (!wa) return fail(msg::kStvdWeightsFinite);
  auto wb = checked_weights(b.weight);
  if (!wb) return fail(msg::kStvdWeightsFinite);
  if (!positive_in_single(settings.reg)) return fail(msg::kSinkhornReg);
  if (settings.max_iter == 0) return fail(msg::kSinkhornMaxIter);
  if (settings.tol && !positive_in_single(*settings.tol)) return fail(msg::kSinkhornTol);
  if (!positive_sums(a.weight, *wa) || !positive_sums(b.weight, *wb)) return fail(msg::kStvdWeightsSum);
  if (!float_sum_finite(*wa) || !float_sum_finite(*wb)) return fail(msg::kStvdWeightsFinite);

  const double kappa = alpha * period / kTwoPi;
  auto built = build_candidate_graph(a.visits(), b.visits(), period, kappa, config);
  if (!built.ok()) return fail(built.error());
  const CandidateGraph& graph = built.value();
  const GraphSide rows{graph.row_offsets, graph.row_entries};
  const GraphSide cols{graph.col_offsets, graph.col_entries};

  const float eps = static_cast<float>(settings.reg);
  const Normalized pa = normalize_weights(*wa);
  const Normalized pb = normalize_weights(*wb);
  std::vector<float> f(na, 0.0f), g(nb, 0.0f);
  const std::uint64_t max_iter = settings.max_iter;
  const auto marginal_errors = [&] {
    return std::pair{max_marginal_error(f, g, rows, pa.p, eps), max_marginal_error(g, f, cols, pb.p, eps)};
  };
  for (std::uint64_t k = 1; k <= max_iter; ++k) {
    f = update_duals(g, rows, pa.l, eps);
    g = update_duals(f, cols, pb.l, eps);
    if (settings.tol && (k % 10 == 0 || k == max_iter)) {
      const float tau = static_cast<float>(*settings.tol);
      const auto [ea, eb] = marginal_errors();
      if (nan_or_max(ea, eb) < tau) break;
      if (k == max_iter) return fail(msg::sinkhorn_not_converged(max_iter));
    }
  }
  StvdCost out;
  out.cost = static_cast<double>(compute_distance(f, g, rows, pa.p, pb.p, eps));
  if (!settings.tol) {
    // Nothing stopped the iteration: tell the caller whether it got there.
    const auto [ea, eb] = marginal_errors();
    out.marginal_error = nan_or_max(ea, eb);
    out.relative_error = nan_or_max(ea / max_of(pa.p), eb / max_of(pb.p));
    out.converged = out.relative_error <= kStvdUnconverged;
  }
  return out;
}

}  // namespace trakelo
