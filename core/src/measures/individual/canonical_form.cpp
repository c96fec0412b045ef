/*
 * Computes a relabelling-invariant key for a directed graph of up to six nodes: every ordering of
 * nodes 1..n-1 is tried with node 0 kept in place, the largest remapped adjacency mask is kept,
 * and the node count is added on top.
 */
#include "measures/individual/canonical_form.h"

#include <algorithm>
#include <bit>

#include "utils/result.h"

namespace trakelo {

std::uint64_t canonical_adjacency_mask(std::size_t n, std::uint64_t mask) {
  if (n == 0) return 0;
  if (n > kMaxMotifNodes) internal_failure("motif graphs have at most six nodes");
  const std::size_t nn = n * n;
  // Only the n*n cells are kept; with n at most six they fit below bit 36, so the count added at
  // the end never overlaps them.
  mask &= (std::uint64_t{1} << nn) - 1;
  std::size_t p[kMaxMotifNodes];
  for (std::size_t i = 0; i < n; ++i) p[i] = i;
  std::uint64_t best = 0;
  for (;;) {
    std::uint64_t relabelled = 0;
    for (std::uint64_t bits = mask; bits != 0; bits &= bits - 1) {
      const std::size_t b = static_cast<std::size_t>(std::countr_zero(bits));
      const std::size_t cell = nn - 1 - b;
      relabelled |= adjacency_bit(n, p[cell / n], p[cell % n]);
    }
    best = std::max(best, relabelled);
    // Next permutation of p[1..n-1] in lexicographic order.
    if (n < 3) break;
    std::size_t i = n - 2;
    while (i >= 1 && p[i] >= p[i + 1]) --i;
    if (i == 0) break;
    std::size_t j = n - 1;
    while (p[j] <= p[i]) --j;
    std::swap(p[i], p[j]);
    std::reverse(p + i + 1, p + n);
  }
  return best | (static_cast<std::uint64_t>(n) << kMotifNodeShift);
}

}  // namespace trakelo
