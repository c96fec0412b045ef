// imai_iri: every position's corridor reach, then greedy jumps to the
// candidate that reaches farthest.
#include "preprocessing/simplify/methods.h"

namespace trakelo::simplify {

void imai_iri(const Plane& p, double epsilon, std::vector<std::size_t>& kept) {
  const std::size_t n = p.size();
  std::vector<std::size_t> reach(n - 1);
  for (std::size_t k = 0; k + 1 < n; ++k) reach[k] = farthest_feasible_index(p, k, epsilon);
  kept.push_back(0);
  std::size_t m = 0;
  while (true) {
    const std::size_t e = reach[m];
    if (e >= n - 1) {
      kept.push_back(n - 1);
      return;
    }
    std::size_t next = m + 1;
    if (e >= m + 2) {
      for (std::size_t j = m + 2; j <= e; ++j)
        if (reach[j] > reach[next]) next = j;  // the earliest of equal reaches
    }
    kept.push_back(next);
    if (next == n - 1) return;  // a one-position step can land on the end
    m = next;
  }
}

}  // namespace trakelo::simplify
