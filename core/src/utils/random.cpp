#include "utils/random.h"

#include <algorithm>
#include <random>

namespace trakelo::rng {

std::uint64_t entropy_seed() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ static_cast<std::uint64_t>(device());
}

TruncatedPowerLaw::TruncatedPowerLaw(double xmin, double e, double lambda)
    : xmin_(xmin), e_(e), lambda_(lambda), scale_(1.0 / lambda), excursion_(!(e > kExcursionRatio * (lambda * xmin))) {
  if (excursion_) return;
  // In logarithms throughout: t may underflow and 1/t overflow.
  const double log_t = std::log(lambda) + std::log(xmin);
  t_ = lambda * xmin;
  log_top_ = log_t < 0.0 ? -log_t + std::log1p(std::exp(log_t)) : std::log1p(std::exp(-log_t));
  k_ = 1.0 - e;
  k_log_top_ = k_ * log_top_;
  // ln of the weights: the integral of u^-e over [1, 1 + 1/t], and
  // (1 + 1/t)^-e exp(-1) / t above it.
  const double kl = k_log_top_;
  const double log_lower = kl == 0.0  ? std::log(log_top_)
                           : kl > 0.0 ? kl + std::log(-std::expm1(-kl)) - std::log(k_)
                                      : std::log(-std::expm1(kl)) - std::log(-k_);
  const double log_upper = -e * log_top_ - 1.0 - log_t;
  lower_weight_ = 1.0 / (1.0 + std::exp(log_upper - log_lower));
}

double TruncatedPowerLaw::lower_excess(double u) const {
  // ln x/xmin, where (x/xmin)^(1-e) - 1 is the fraction u of its range.
  const double kl = k_log_top_;
  double log_x = kl == 0.0  ? u * log_top_
                 : kl < 0.0 ? std::log1p(u * std::expm1(kl)) / k_
                            : log_top_ + std::log1p((1.0 - u) * std::expm1(-kl)) / k_;
  log_x = std::max(log_x, 0.0);  // -inf at u = 0 where exp(-kl) underflows
  return log_x < 700.0 ? xmin_ * std::expm1(log_x) : std::exp(std::log(xmin_) + log_x);
}

}  // namespace trakelo::rng
