/*
 * Builds a suffix array by prefix doubling and derives longest common prefixes between
 * neighbouring suffixes. For each group's range it divides the count of distinct contiguous
 * sub-sequences by m(m+1)/2, evaluating ranges in parallel.
 */
#include "measures/individual/diversity.h"

#include <algorithm>
#include <utility>

#include "utils/parallel.h"

namespace trakelo {

std::vector<std::int64_t> build_suffix_array(std::span<const std::uint32_t> x) {
  const std::size_t m = x.size();
  std::vector<std::int64_t> sa(m), rank(m), next(m);
  for (std::size_t i = 0; i < m; ++i) {
    sa[i] = static_cast<std::int64_t>(i);
    rank[i] = static_cast<std::int64_t>(x[i]);
  }
  if (m == 0) return sa;
  // Each round sorts by (rank of i, rank of i+k), where -1 puts a suffix that ends earlier first,
  // then assigns dense ranks; it stops once the last suffix has rank m-1, meaning all ranks
  // differ.
  for (std::size_t k = 1; k < m; k *= 2) {
    auto key = [&](std::int64_t i) {
      const std::size_t u = static_cast<std::size_t>(i);
      return std::pair<std::int64_t, std::int64_t>(rank[u], u + k < m ? rank[u + k] : -1);
    };
    std::sort(sa.begin(), sa.end(), [&](std::int64_t a, std::int64_t b) { return key(a) < key(b); });
    next[static_cast<std::size_t>(sa[0])] = 0;
    for (std::size_t i = 1; i < m; ++i) {
      const auto cur = static_cast<std::size_t>(sa[i]);
      const auto before = static_cast<std::size_t>(sa[i - 1]);
      next[cur] = next[before] + (key(sa[i]) != key(sa[i - 1]) ? 1 : 0);
    }
    rank.swap(next);
    if (rank[static_cast<std::size_t>(sa[m - 1])] == static_cast<std::int64_t>(m - 1)) break;
  }
  return sa;
}

namespace {

double diversity_of(std::span<const std::uint32_t> x) {
  const std::size_t m = x.size();
  // Sequences of zero or one code give 0.0.
  if (m <= 1) return 0.0;
  const std::vector<std::int64_t> sa = build_suffix_array(x);
  std::vector<std::int64_t> inv(m), lcp(m, 0);
  for (std::size_t i = 0; i < m; ++i) inv[static_cast<std::size_t>(sa[i])] = static_cast<std::int64_t>(i);
  std::size_t h = 0;
  for (std::size_t p = 0; p < m; ++p) {
    const auto r = static_cast<std::size_t>(inv[p]);
    if (r == 0) {
      h = 0;
      continue;
    }
    const auto q = static_cast<std::size_t>(sa[r - 1]);
    while (p + h < m && q + h < m && x[p + h] == x[q + h]) ++h;
    lcp[r] = static_cast<std::int64_t>(h);
    // h drops by at most one per text position, which keeps the scan linear.
    if (h > 0) --h;
  }
  std::uint64_t distinct = m - static_cast<std::uint64_t>(sa[0]);
  for (std::size_t i = 1; i < m; ++i)
    distinct += m - static_cast<std::uint64_t>(sa[i]) - static_cast<std::uint64_t>(lcp[i]);
  // Example: for x = [1, 1], sa = [1, 0] and lcp[1] = 1, so distinct = 1 + 1 = 2 of all = 3
  // sub-sequences, giving 2/3.
  const std::uint64_t all = (static_cast<std::uint64_t>(m) + static_cast<std::uint64_t>(m) * m) / 2;
  return static_cast<double>(distinct) / static_cast<double>(all);
}

}  // namespace

std::vector<double> diversity_users(std::span<const std::uint32_t> codes, std::span<const Range> ranges) {
  return parallel_map<double>(ranges.size(), [&](std::size_t g) {
    const auto [start, end] = ranges[g];
    return diversity_of(codes.subspan(start, end - start));
  });
}

}  // namespace trakelo
