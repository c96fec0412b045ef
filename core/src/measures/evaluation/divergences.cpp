#include "measures/evaluation/divergences.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "measures/evaluation/messages.h"
#include "utils/helpers.h"
#include "utils/radix_sort.h"

namespace trakelo {

namespace {

double from_total_order_key(std::uint64_t k) {
  const std::uint64_t bits = (k >> 63) ? (k & 0x7FFFFFFFFFFFFFFFULL) : ~k;
  double v;
  __builtin_memcpy(&v, &bits, sizeof v);
  return v;
}

// A copy of the sample sorted under the IEEE total order; whether it holds a
// NaN is told on the way.
std::vector<double> total_order_sorted(std::span<const double> x, bool& has_nan) {
  std::vector<std::uint64_t> keys(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    has_nan |= std::isnan(x[i]);
    keys[i] = total_order_key(x[i]);
  }
  std::vector<std::uint64_t> scratch;
  radix_sort_u64(keys, scratch);
  std::vector<double> out(x.size());
  for (std::size_t i = 0; i < keys.size(); ++i) out[i] = from_total_order_key(keys[i]);
  return out;
}

// The smaller of two values, a number preferred to a NaN.
double min_number(double x, double y) {
  if (std::isnan(x)) return y;
  if (std::isnan(y)) return x;
  return y < x ? y : x;
}

// Area between the distribution functions of two sorted samples of different
// sizes, by a merge. The gap |i/n_a - j/n_b| at each step is taken from the
// counts as |i·n_b - j·n_a| / (n_a·n_b): an exact integer and one division,
// so no rounding builds up along the samples and no two nearly equal
// fractions are subtracted (the error would be multiplied by a long tail).
// The areas are summed with Neumaier's compensation: millions of areas each
// below half an ulp of a large total would otherwise be lost.
template <class Int>
double area_between_distributions(const std::vector<double>& sa, const std::vector<double>& sb) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::size_t na = sa.size(), nb = sb.size();
  const Int ia = static_cast<Int>(na), ib = static_cast<Int>(nb);
  const double scale = static_cast<double>(ia * ib);
  double w = 0.0, lost = 0.0;
  std::size_t i = 0, j = 0;
  double x_prev = min_number(sa[0], sb[0]);
  while (i < na || j < nb) {
    const double x = min_number(i < na ? sa[i] : kInf, j < nb ? sb[j] : kInf);
    const std::size_t i_prev = i;
    while (i < na && sa[i] == x) ++i;
    const Int gap = static_cast<Int>(i_prev) * ib - static_cast<Int>(j) * ia;
    const double area = static_cast<double>(gap < 0 ? -gap : gap) / scale * (x - x_prev);
    const double t = w + area;
    lost += std::fabs(w) >= std::fabs(area) ? (w - t) + area : (area - t) + w;
    w = t;
    while (j < nb && sb[j] == x) ++j;
    x_prev = x;
  }
  // An infinite or NaN total stays the plain one (its compensation is NaN).
  return std::isfinite(w) ? w + lost : w;
}

}  // namespace

Result<double> empirical_wasserstein_1d(std::span<const double> a, std::span<const double> b) {
  if (a.empty() || b.empty()) return fail(msg::kSamplesEmpty);
  bool has_nan = false;
  const std::vector<double> sa = total_order_sorted(a, has_nan);
  const std::vector<double> sb = total_order_sorted(b, has_nan);
  const std::size_t na = sa.size();
  const std::size_t nb = sb.size();
  if (na == nb) {
    double sum = 0.0;
    for (std::size_t i = 0; i < na; ++i) sum += std::fabs(sa[i] - sb[i]);
    return sum / static_cast<double>(na);
  }
  // The merge below never consumes a NaN; a sample holding one has no
  // defined distribution function, so the distance is NaN.
  if (has_nan) return std::numeric_limits<double>::quiet_NaN();
  // i·n_b and j·n_a fit in 64 bits for any sizes memory can hold; the
  // 128-bit form keeps the result exact beyond that.
  if (static_cast<unsigned __int128>(na) * nb <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return area_between_distributions<std::int64_t>(sa, sb);
  return area_between_distributions<__int128>(sa, sb);
}

Result<double> kullback_leibler_divergence(std::span<const double> a, std::span<const double> b) {
  if (a.size() != b.size()) return fail(msg::true_pred_lengths(a.size(), b.size()));
  double sa = 0.0, sb = 0.0;
  for (double v : a) sa += v;
  for (double v : b) sb += v;
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double p = a[i] / sa;
    if (p == 0.0) continue;
    sum += p * std::log(p / (b[i] / sb));
  }
  return sum;
}

namespace {

// Non-finite values as 0, then divided by the sum when it is positive.
std::vector<double> normalised_copy(std::span<const double> x, double& total) {
  std::vector<double> out(x.begin(), x.end());
  double sum = 0.0;
  for (double& v : out) {
    if (!std::isfinite(v)) v = 0.0;
    sum += v;
  }
  if (sum > 0.0) {
    for (double& v : out) v /= sum;
    sum = 0.0;
    for (double v : out) sum += v;
  }
  total = sum;
  return out;
}

}  // namespace

Result<double> jensen_shannon_divergence(std::span<const double> a, std::span<const double> b) {
  if (a.size() != b.size()) return fail(msg::distribution_shapes(a.size(), b.size()));
  double total_p = 0.0, total_q = 0.0;
  const std::vector<double> p = normalised_copy(a, total_p);
  const std::vector<double> q = normalised_copy(b, total_q);
  if (total_p == 0.0 && total_q == 0.0) return 0.0;
  double sp = 0.0, sq = 0.0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const double m = (p[i] + q[i]) * 0.5;
    if (p[i] > 0.0) sp += p[i] * std::log(p[i] / m);
    if (q[i] > 0.0) sq += q[i] * std::log(q[i] / m);
  }
  return (sq + sp) * 0.5;
}

}  // namespace trakelo
