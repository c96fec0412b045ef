/*
 * Computes two measures of an undirected edge list: the topological overlap of every listed edge,
 * common / (du + dv − common) over the neighbour lists, and the local clustering coefficient of
 * every node. build_adjacency turns the endpoint lists into compressed sorted neighbour lists.
 * When the id range is far wider than the edge count, it relabels the ids to a compact ascending
 * local range; results computed in local ids are written back through original(). Neighbour
 * intersections use a linear merge, galloping through a much longer list, or bitset rows kept for
 * high-degree nodes. On simple graphs, triangles are counted once each over degree-ordered forward
 * lists.
 */
#include "social/overlaps.h"

#include <oneapi/tbb/parallel_sort.h>

#include <algorithm>
#include <atomic>
#include <bit>

#include "utils/memory_fit.h"
#include "utils/parallel.h"

namespace trakelo::social {

namespace {

// The total bitset allowance is 2^29 words of 8 bytes, which is 4 GiB.
constexpr std::uint64_t kRowWordBudget = std::uint64_t{1} << 29;
// Marks a node that has no bitset row.
constexpr std::uint64_t kNoRow = ~std::uint64_t{0};

// First position in [from, n) whose value is >= x, by doubling then bisection.
std::size_t gallop(const std::uint32_t* b, std::size_t from, std::size_t n, std::uint32_t x) {
  // Example: in [1,3,5,7,9,11] from 0 with x = 8, hi steps 0, 1, 3, then 7, which is past n;
  // bisection over [4,6) returns 4. If no value is >= x, the result is n.
  std::size_t step = 1, lo = from, hi = from;
  while (hi < n && b[hi] < x) {
    lo = hi + 1;
    hi += step;
    step *= 2;
  }
  return static_cast<std::size_t>(std::lower_bound(b + lo, b + std::min(hi, n), x) - b);
}

// Size of the intersection of two ascending lists; a repeated id counts as
// often as it appears in both (the smaller multiplicity). Lists of very
// different lengths are intersected by galloping through the longer one.
std::size_t intersection_count(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  // The spans are swapped by value, so a is always the shorter list.
  if (a.size() > b.size()) std::swap(a, b);
  if (a.empty()) return 0;
  std::size_t c = 0;
  // A length ratio of at least 16 selects galloping. For example, lists of 3 and 100 entries give
  // a ratio of 33.
  if (b.size() / a.size() >= 16) {
    std::size_t pos = 0;
    for (std::uint32_t x : a) {
      pos = gallop(b.data(), pos, b.size(), x);
      // Every remaining value of a is larger than all of b, so no further match is possible.
      if (pos == b.size()) break;
      if (b[pos] == x) {
        ++c;
        // Moving past the match makes a repeated x in a consume a separate copy in b.
        ++pos;
      }
    }
    return c;
  }
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const std::uint32_t x = a[i], y = b[j];
    // Branchless merge: the smaller side advances, and both sides advance on a match.
    i += x <= y;
    j += y <= x;
    c += x == y;
  }
  return c;
}

// The suffix of a sorted list that is strictly greater than j.
std::span<const std::uint32_t> above(std::span<const std::uint32_t> list, std::uint32_t j) {
  auto it = std::upper_bound(list.begin(), list.end(), j);
  return list.subspan(static_cast<std::size_t>(it - list.begin()));
}

// A graph is simple when no list contains its own node and no list holds a repeat. Lists are
// sorted, so any repeat is adjacent to its twin.
bool is_simple(const Adjacency& adj) {
  return parallel_all_chunks(adj.nodes(), 1024, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const auto l = adj.list(i);
      for (std::size_t k = 0; k < l.size(); ++k)
        if (l[k] == i || (k > 0 && l[k] == l[k - 1])) return false;
    }
    return true;
  });
}

// Triangles through each node of a simple graph: every triangle is found once,
// from its lowest node in (degree, id) order, by intersecting forward lists.
// The counts are integer sums, so the order of the increments is free.
std::vector<std::uint64_t> triangles_per_node(const Adjacency& adj) {
  const std::size_t n = adj.nodes();
  std::vector<std::uint32_t> by_rank(n);
  for (std::size_t i = 0; i < n; ++i) by_rank[i] = static_cast<std::uint32_t>(i);
  // Edges are oriented from lower to higher (degree, id) rank, which keeps the forward lists of
  // high-degree nodes short.
  oneapi::tbb::parallel_sort(by_rank.begin(), by_rank.end(), [&](std::uint32_t a, std::uint32_t b) {
    return adj.degree(a) != adj.degree(b) ? adj.degree(a) < adj.degree(b) : a < b;
  });
  std::vector<std::uint32_t> rank(n);
  // rank is the inverse permutation of by_rank.
  for (std::size_t r = 0; r < n; ++r) rank[by_rank[r]] = static_cast<std::uint32_t>(r);
  // A prefix count of each node's forward neighbours gives the offsets. The fill below can then
  // run in parallel, because each node writes only its own slice.
  std::vector<std::size_t> fwd_offsets(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t c = 0;
    for (std::uint32_t j : adj.list(i)) c += rank[j] > rank[i];
    fwd_offsets[i + 1] = fwd_offsets[i] + c;
  }
  std::vector<std::uint32_t> fwd(fwd_offsets[n]);
  parallel_ranges(n, 256, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      std::size_t at = fwd_offsets[i];
      for (std::uint32_t j : adj.list(i))
        if (rank[j] > rank[i]) fwd[at++] = j;
    }
  });
  auto forward = [&](std::size_t i) {
    return std::span<const std::uint32_t>(fwd.data() + fwd_offsets[i], fwd_offsets[i + 1] - fwd_offsets[i]);
  };
  std::vector<std::uint64_t> t(n, 0);
  parallel_ranges(n, 64, [&](std::size_t b, std::size_t e) {
    for (std::size_t u = b; u < e; ++u) {
      const auto fu = forward(u);
      std::uint64_t own = 0;
      for (std::uint32_t v : fu) {
        const auto fv = forward(v);
        std::uint64_t found = 0;
        std::size_t i = 0, j = 0;
        // A common entry w ranks above both u and v, so the triangle u, v, w is found exactly
        // once, from u through v. The counts credit 1 to w, found to v and own to u.
        while (i < fu.size() && j < fv.size()) {
          const std::uint32_t x = fu[i], y = fv[j];
          if (x == y) {
            // Different u in other threads can reach the same w, so the increments are atomic.
            // Relaxed ordering is enough because only the final totals are read.
            std::atomic_ref<std::uint64_t>(t[x]).fetch_add(1, std::memory_order_relaxed);
            ++found;
          }
          i += x <= y;
          j += y <= x;
        }
        if (found) std::atomic_ref<std::uint64_t>(t[v]).fetch_add(found, std::memory_order_relaxed);
        own += found;
      }
      if (own) std::atomic_ref<std::uint64_t>(t[u]).fetch_add(own, std::memory_order_relaxed);
    }
  });
  return t;
}

// Coefficient of every node of the adjacency, in its local order. For each
// entry j of i's list, the part of i's list above j meets the part of j's
// list above j; on a simple graph that sum is the triangles through i.
std::vector<double> local_coefficients(const Adjacency& adj) {
  std::vector<double> out(adj.nodes(), 0.0);
  // Simple graphs take the triangle count. Other graphs take the per-entry intersection, which
  // counts listed repeats.
  const bool simple = is_simple(adj);
  std::vector<std::uint64_t> triangles;
  if (simple) triangles = triangles_per_node(adj);
  parallel_ranges(adj.nodes(), 64, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const std::uint64_t k = adj.degree(i);
      // Nodes with fewer than two entries keep 0, which also avoids dividing by k(k−1) = 0.
      if (k < 2) continue;
      std::uint64_t t = 0;
      if (simple) {
        t = triangles[i];
      } else {
        const auto li = adj.list(i);
        for (std::uint32_t j : li) t += intersection_count(above(li, j), above(adj.list(j), j));
      }
      const double td = static_cast<double>(t);
      // The coefficient is 2t / (k(k−1)). For example, k = 3 and t = 1 give 2/6 ≈ 0.333.
      out[i] = (td + td) / static_cast<double>(k * (k - 1));
    }
  });
  return out;
}

}  // namespace

// With relabelling, a node's local id is its position in the sorted ids; the result is meaningful
// only for ids that appear there.
std::uint32_t Adjacency::local(std::uint32_t v) const {
  if (ids.empty()) return v;
  return static_cast<std::uint32_t>(std::lower_bound(ids.begin(), ids.end(), v) - ids.begin());
}

Adjacency build_adjacency(std::uint64_t n, std::span<const std::uint32_t> edge_from,
                          std::span<const std::uint32_t> edge_to) {
  Adjacency adj;
  const std::size_t m = std::min(edge_from.size(), edge_to.size());
  // Per-node tables follow the nodes present, not a caller's node_count.
  std::uint64_t nodes = n;
  // Relabels only when n exceeds 4m + 1024. For example, m = 100 and n = 1500 give 1500 > 1424, so
  // the graph is relabelled to at most 200 local nodes (the sorted unique endpoints).
  if (n > 4 * static_cast<std::uint64_t>(m) + 1024) {
    adj.ids.resize(2 * m);
    std::copy(edge_from.begin(), edge_from.begin() + static_cast<std::ptrdiff_t>(m), adj.ids.begin());
    std::copy(edge_to.begin(), edge_to.begin() + static_cast<std::ptrdiff_t>(m),
              adj.ids.begin() + static_cast<std::ptrdiff_t>(m));
    oneapi::tbb::parallel_sort(adj.ids.begin(), adj.ids.end());
    adj.ids.erase(std::unique(adj.ids.begin(), adj.ids.end()), adj.ids.end());
    adj.ids.shrink_to_fit();
    nodes = adj.ids.size();
  }
  require_fits_in_memory(nodes + 1, sizeof(std::size_t));
  adj.offsets.assign(nodes + 1, 0);
  std::vector<std::uint32_t> lu(m), lv(m);
  parallel_ranges(m, 1 << 14, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      lu[i] = adj.local(edge_from[i]);
      lv[i] = adj.local(edge_to[i]);
    }
  });
  for (std::size_t i = 0; i < m; ++i) {
    // Counts are stored one slot ahead, so the prefix sum below turns them into start offsets. A
    // self loop adds two to the same node.
    ++adj.offsets[lu[i] + 1];
    ++adj.offsets[lv[i] + 1];
  }
  for (std::size_t i = 0; i < nodes; ++i) adj.offsets[i + 1] += adj.offsets[i];
  adj.neighbours.resize(2 * m);
  // next holds a write cursor per node, starting at that node's offset.
  std::vector<std::size_t> next(adj.offsets.begin(), adj.offsets.end() - 1);
  for (std::size_t i = 0; i < m; ++i) {
    adj.neighbours[next[lu[i]]++] = lv[i];
    adj.neighbours[next[lv[i]]++] = lu[i];
  }
  // Sorted lists are what the merges, galloping and above() rely on.
  parallel_ranges(nodes, 256, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      std::sort(adj.neighbours.begin() + static_cast<std::ptrdiff_t>(adj.offsets[i]),
                adj.neighbours.begin() + static_cast<std::ptrdiff_t>(adj.offsets[i + 1]));
  });
  return adj;
}

std::vector<float> overlaps(std::uint64_t n, std::span<const std::uint32_t> edge_from,
                            std::span<const std::uint32_t> edge_to) {
  const Adjacency adj = build_adjacency(n, edge_from, edge_to);
  const std::size_t m = std::min(edge_from.size(), edge_to.size());
  // Bitset rows for high-degree nodes. Which nodes get one is decided on the
  // caller's node count (rows of ceil(n / 64) words, budget 2^29 words); the
  // rows themselves span only the nodes present.
  const std::uint64_t words = n / 64 + (n % 64 != 0);
  const std::uint64_t dense_degree = std::max<std::uint64_t>(64, 2 * words);
  const std::size_t local_words = (adj.nodes() + 63) / 64;
  std::vector<std::uint64_t> row(adj.nodes(), kNoRow);
  std::uint64_t budget = 0, rows = 0;
  for (std::size_t i = 0; i < adj.nodes(); ++i) {
    if (adj.degree(i) >= dense_degree && budget + words <= kRowWordBudget) {
      // Rows go to qualifying nodes in ascending local order until the allowance runs out. The
      // row's offset is its index times local_words.
      row[i] = rows++ * local_words;
      budget += words;
    }
  }
  require_fits_in_memory(rows, local_words * sizeof(std::uint64_t));
  std::vector<std::uint64_t> bits(rows * local_words, 0);
  parallel_each(adj.nodes(), [&](std::size_t i) {
    if (row[i] == kNoRow) return;
    std::uint64_t* r = bits.data() + row[i];
    // Each distinct neighbour sets one bit.
    for (std::uint32_t b : adj.list(i)) r[b / 64] |= std::uint64_t{1} << (b % 64);
  });
  auto count_in_row = [&](std::span<const std::uint32_t> list, std::uint64_t r) {
    const std::uint64_t* w = bits.data() + r;
    std::size_t c = 0;
    for (std::uint32_t b : list) c += (w[b / 64] >> (b % 64)) & 1;
    return c;
  };
  std::vector<float> out(m);
  parallel_ranges(m, 1 << 12, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const std::uint32_t u = adj.local(edge_from[i]), v = adj.local(edge_to[i]);
      const std::uint64_t du = adj.degree(u), dv = adj.degree(v);
      std::uint64_t common;
      // With no rows, the two lists are merged. With one row, each entry of the other list probes
      // that row. With two rows, the overlap is the popcount of the AND of the rows.
      if (row[u] == kNoRow && row[v] == kNoRow) {
        common = intersection_count(adj.list(u), adj.list(v));
      } else if (row[u] == kNoRow) {
        common = count_in_row(adj.list(u), row[v]);
      } else if (row[v] == kNoRow) {
        common = count_in_row(adj.list(v), row[u]);
      } else {
        common = 0;
        const std::uint64_t* a = bits.data() + row[u];
        const std::uint64_t* c = bits.data() + row[v];
        for (std::size_t k = 0; k < local_words; ++k) common += static_cast<std::uint64_t>(std::popcount(a[k] & c[k]));
      }
      const std::uint64_t uni = du + dv - common;
      // For example, du = 3, dv = 4 and common = 2 give 2 / (3 + 4 − 2) = 0.4. An empty union
      // yields 0.
      out[i] = uni == 0 ? 0.0f : static_cast<float>(common) / static_cast<float>(uni);
    }
  });
  return out;
}

std::vector<double> local_clustering_coefficients(std::uint64_t n, std::span<const std::uint32_t> edge_from,
                                                  std::span<const std::uint32_t> edge_to) {
  // The n-entry output is checked against memory before the adjacency is built.
  require_fits_in_memory(n, sizeof(double));
  const Adjacency adj = build_adjacency(n, edge_from, edge_to);
  const std::vector<double> local = local_coefficients(adj);
  std::vector<double> out(n, 0.0);
  // Ids that have no edge are never written, so they keep 0.
  for (std::size_t i = 0; i < local.size(); ++i) out[adj.original(i)] = local[i];
  return out;
}

// Splits each packed pair into its two members.
double mean_clustering(std::uint64_t n, std::span<const PairKey> pairs) {
  if (n == 0) return 0.0;
  std::vector<std::uint32_t> from(pairs.size()), to(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    from[i] = pair_first(pairs[i]);
    to[i] = pair_second(pairs[i]);
  }
  const Adjacency adj = build_adjacency(n, from, to);
  const std::vector<double> local = local_coefficients(adj);
  // Summing from -0.0 over all n nodes: the absent ones add +0.0, which only
  // turns the sign of an all-zero sum.
  double sum = 0.0;
  // local covers only the nodes present when relabelled, yet the division is by all n nodes, so
  // absent nodes count as zero.
  for (double c : local) sum += c;
  return sum / static_cast<double>(n);
}

}  // namespace trakelo::social
