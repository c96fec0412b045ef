// The project's one family of random streams: xoshiro256++ seeded by the
// SplitMix64 expansion of a 64-bit seed, the draws every stochastic function
// takes from it, and the fixed rules that derive per-agent, per-group and
// per-window seeds from a caller's seed. A stream is a plain value owned by
// one task, so seeded results never depend on threads or scheduling.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

namespace trakelo::rng {

inline constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;

inline constexpr std::uint64_t splitmix64_finalize(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// SplitMix64 as a generator: the state advances by the golden gamma before
// each output.
struct SplitMix64 {
  std::uint64_t x;
  constexpr std::uint64_t next() {
    x += kGolden;
    return splitmix64_finalize(x);
  }
};

class Xoshiro256pp {
 public:
  // State words: the first four SplitMix64 outputs from `seed`.
  explicit constexpr Xoshiro256pp(std::uint64_t seed) {
    SplitMix64 sm{seed};
    for (auto& w : s_) w = sm.next();
  }
  constexpr std::uint64_t next() {
    const std::uint64_t result = std::rotl(s_[0] + s_[3], 23) + s_[0];
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = std::rotl(s_[3], 45);
    return result;
  }
  using result_type = std::uint64_t;
  static constexpr std::uint64_t min() { return 0; }
  static constexpr std::uint64_t max() { return ~std::uint64_t{0}; }
  constexpr std::uint64_t operator()() { return next(); }

 private:
  std::uint64_t s_[4] = {};
};

// [0, 1) from the top 52 bits of one output (the models' unit draw).
inline double unit_draw(Xoshiro256pp& s) { return static_cast<double>(s.next() >> 12) * 0x1.0p-52; }

// [0, 1) from the top 53 bits of one output (clustering and null models).
inline double unit_draw53(Xoshiro256pp& s) { return static_cast<double>(s.next() >> 11) * 0x1.0p-53; }

// Uniform integer in [0, m), m >= 1, by multiply-and-reject: each attempt
// takes one output, so rejections advance the stream.
inline std::uint64_t index_draw(Xoshiro256pp& s, std::uint64_t m) {
  const std::uint64_t zone = (m << std::countl_zero(m)) - 1;
  for (;;) {
    const unsigned __int128 p = static_cast<unsigned __int128>(s.next()) * m;
    if (static_cast<std::uint64_t>(p) <= zone) return static_cast<std::uint64_t>(p >> 64);
  }
}

// Index of the first cumulative weight >= total * u (non-finite entries count
// as >= the target), clamped to the last index; a total that is not positive
// and finite falls back to a uniform index. Fixed-length branch-free search.
inline std::size_t cdf_choice(Xoshiro256pp& s, std::span<const double> cumulative) {
  const std::size_t n = cumulative.size();
  if (n == 0) return 0;
  const double total = cumulative[n - 1];
  if (!(total > 0.0) || !std::isfinite(total)) return static_cast<std::size_t>(index_draw(s, n));
  const double target = total * unit_draw(s);
  auto below = [target](double c) { return std::isfinite(c) && c < target; };
  std::size_t base = 0, size = n;
  while (size > 1) {
    const std::size_t half = size / 2, mid = base + half;
    base = below(cumulative[mid]) ? mid : base;
    size -= half;
  }
  const std::size_t r = below(cumulative[base]) ? base + 1 : base;
  return r < n - 1 ? r : n - 1;
}

// The truncated power law, density proportional to x^-e exp(-lambda x) on x
// >= xmin (xmin > 0, lambda > 0, e finite; callers refuse other values).
//
// Where e <= kExcursionRatio * lambda * xmin, an exponential excursion above
// xmin thinned by the power law (two outputs per attempt) accepts with
// probability at least 1 / (1 + e / (lambda xmin)): at most 257 attempts are
// expected. Beyond that (a power law much steeper than the rate, where the
// excursion almost never survives) the same law is drawn from a two-piece
// envelope in u = x / xmin and t = lambda xmin: u^-e on [1, 1 + 1/t],
// thinned by exp(-t (u - 1)), which keeps at least exp(-1) of it; and
// (1 + 1/t)^-e exp(-t (u - 1)) above, thinned by the power law, which
// weighs at most exp(-1) of the first piece. At least 27% of the attempts
// (three outputs each) succeed, whatever the parameters.
class TruncatedPowerLaw {
 public:
  static constexpr double kExcursionRatio = 256.0;

  TruncatedPowerLaw(double xmin, double e, double lambda);

  double draw(Xoshiro256pp& s) const {
    if (excursion_) {
      for (;;) {
        const double u1 = unit_draw(s);
        const double u2 = unit_draw(s);
        const double x = xmin_ - scale_ * std::log(1.0 - u1);
        if (u2 < std::pow(x / xmin_, -e_)) return x;
      }
    }
    for (;;) {
      const double piece = unit_draw(s);
      const double u = unit_draw(s);
      const double v = unit_draw(s);
      if (piece < lower_weight_) {
        const double y = lower_excess(u);
        if (v < std::exp(-lambda_ * y)) return xmin_ + y;
      } else {
        const double z = -std::log(1.0 - u);
        const double x = xmin_ + (1.0 + z) * scale_;
        if (v < std::exp(-e_ * std::log1p(z / (1.0 + t_))) && std::isfinite(x)) return x;
      }
    }
  }

 private:
  // x - xmin for the truncated power law u^-e on [1, 1 + 1/t], by inversion
  // at u in [0, 1) (in logarithms: the top of the range may overflow).
  double lower_excess(double u) const;

  double xmin_, e_, lambda_, scale_;
  bool excursion_;
  // The envelope: t, ln(1 + 1/t), 1 - e, their product, the lower piece's
  // share of the weight.
  double t_ = 0.0, log_top_ = 0.0, k_ = 0.0, k_log_top_ = 0.0, lower_weight_ = 0.0;
};

// Seeds derived from a caller's master seed (agent index i from 0).
inline constexpr std::uint64_t agent_key(std::uint64_t master, std::uint64_t i) { return master ^ ((i + 1) * kGolden); }
inline constexpr std::uint64_t agent_stream_seed(std::uint64_t master, std::uint64_t i) {
  return splitmix64_finalize(agent_key(master, i));
}
inline constexpr std::uint64_t start_location_seed(std::uint64_t master, std::uint64_t i) {
  return splitmix64_finalize(agent_key(master, i) ^ 0xBF58476D1CE4E5B9ULL);
}
inline constexpr std::uint64_t diary_seed(std::uint64_t master, std::uint64_t i) {
  return splitmix64_finalize(master ^ 0x7EB08EDA39C9CB72ULL ^ ((i + 1) * kGolden));
}

// Stream of window w of null replica r (co-presence null models); replica 0
// window 0 uses the caller's seed itself.
inline constexpr std::uint64_t window_replica_seed(std::uint64_t seed, std::uint64_t w, std::uint64_t r) {
  return seed ^ (w * 0xD1B54A32D192ED03ULL) ^ (r * kGolden);
}

// One fresh 64-bit value from the operating system's entropy source, for
// calls made without a seed (not reproducible by design).
std::uint64_t entropy_seed();

}  // namespace trakelo::rng
