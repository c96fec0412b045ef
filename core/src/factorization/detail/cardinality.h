// Sampled distinct-count estimate that sizes the hash maps of a
// factorization. It only sizes allocations: no code depends on it.
#pragma once


#include <algorithm>
#include <cmath>
#include <cstdint>

#include "factorization/detail/key_map.h"

namespace trakelo::factorization {

inline constexpr std::uint64_t kEstimateDraws = 4096;
inline constexpr std::uint64_t kEstimateCap = 4194304;

// n itself up to 4096 rows; otherwise Chao1 over 4096 rows drawn with
// replacement by a fixed-seed generator, clamped to [distinct draws, 2^22].
// Null rows (null-reporting accessors) count as one key.
template <class Acc>
std::uint64_t estimate_cardinality(std::uint64_t n, const Acc& acc) {
  if (n <= kEstimateDraws) return n;
  KeyMap<typename Acc::Key> counts;
  counts.reserve(kEstimateDraws);
  std::uint32_t null_draws = 0;
  std::uint64_t state = n ^ 0x9E3779B97F4A7C15ULL;
  for (std::uint64_t d = 0; d < kEstimateDraws; ++d) {
    state = state * 0x5851F42D4C957F2DULL + 1;
    const std::uint64_t i = (state >> 33) % n;
    if (Acc::kNullable && acc.is_null(i)) {
      ++null_draws;
    } else {
      ++*counts.try_emplace(acc.key(i), 0).first;
    }
  }
  std::uint64_t distinct = counts.size(), f1 = 0, f2 = 0;
  for (const auto& [k, c] : counts) {
    f1 += c == 1;
    f2 += c == 2;
  }
  if (null_draws > 0) {
    ++distinct;
    f1 += null_draws == 1;
    f2 += null_draws == 2;
  }
  const double d = static_cast<double>(distinct), s1 = static_cast<double>(f1), s2 = static_cast<double>(f2);
  const double chao = f2 > 0 ? s1 * s1 / (s2 + s2) + d : (s1 - 1.0) * s1 * 0.5 + d;
  const double rounded = std::max(0.0, std::round(chao));
  const std::uint64_t est = static_cast<std::uint64_t>(rounded);
  return std::clamp<std::uint64_t>(est, distinct, kEstimateCap);
}

}  // namespace trakelo::factorization
