#include "measures/evaluation/stvd_candidate_graph.h"

#include <absl/container/flat_hash_map.h>
#include <oneapi/tbb/parallel_sort.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "measures/evaluation/messages.h"
#include "utils/h3/h3.h"
#include "utils/haversine.h"
#include "utils/parallel.h"

namespace trakelo {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr std::size_t kSearchChunk = 256;

// One side's visits grouped by H3 cell (rows ascending within a cell), and
// the occupied cells in ascending order so the fallback's tie rule does not
// depend on the hash seed.
struct CellBuckets {
  absl::flat_hash_map<std::uint64_t, std::vector<std::uint32_t>> rows;
  std::vector<std::uint64_t> occupied;
};

CellBuckets bucket_by_cell(const VisitColumns& side, int resolution) {
  CellBuckets out;
  const std::vector<std::uint64_t> cells = h3::batch_latlng_to_cells(side.lat, side.lng, resolution);
  for (std::size_t i = 0; i < cells.size(); ++i)
    if (cells[i] != h3::kNoCell) out.rows[cells[i]].push_back(static_cast<std::uint32_t>(i));
  out.occupied.reserve(out.rows.size());
  for (const auto& [cell, rows] : out.rows) out.occupied.push_back(cell);
  std::sort(out.occupied.begin(), out.occupied.end());
  return out;
}

double phase(double t, double period) {
  double r = std::fmod(t, period);
  if (r < 0) r += std::fabs(period);
  return r / period * kTwoPi;
}

struct Query {
  double lat, lng, time;
};

void append_cell(const Query& q, const std::vector<std::uint32_t>& rows, const VisitColumns& other, double period,
                 double kappa, std::vector<Candidate>& out) {
  for (std::uint32_t r : rows)
    out.push_back({r, stvd_ground_cost(q.lat, q.lng, q.time, other.lat[r], other.lng[r], other.time[r], period, kappa)});
}

void keep_cheapest(std::vector<Candidate>& list, std::size_t max_candidates) {
  if (list.size() <= max_candidates) return;
  std::sort(list.begin(), list.end(), [](const Candidate& x, const Candidate& y) {
    return x.cost < y.cost || (x.cost == y.cost && x.other < y.other);
  });
  list.resize(max_candidates);
}

// The candidates of one query among the other side's visits; `disk` is
// scratch space.
void nearby_candidates(const Query& q, const VisitColumns& other, const CellBuckets& buckets, double period,
                       double kappa, const CandidateSearchConfig& config, std::vector<std::uint64_t>& disk,
                       std::vector<Candidate>& list) {
  list.clear();
  const std::uint64_t cell0 = h3::latlng_to_cell(q.lat, q.lng, config.resolution);
  const std::uint32_t max_ring = std::max<std::uint32_t>(config.max_ring, 1);
  std::uint32_t k = std::min(std::max<std::uint32_t>(config.initial_ring, 1), max_ring);
  if (cell0 != h3::kNoCell) {
    for (;;) {
      list.clear();
      if (h3::grid_disk(cell0, static_cast<int>(k), disk))
        for (std::uint64_t c : disk)
          if (auto it = buckets.rows.find(c); it != buckets.rows.end()) append_cell(q, it->second, other, period, kappa, list);
      if (list.size() >= config.min_candidates || k >= max_ring) break;
      k = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{k} * 2, max_ring));
    }
  }
  if (list.empty() && !buckets.occupied.empty()) {
    // Nothing within the largest ring: all visits of the nearest occupied cell.
    // Strictly nearer replaces, so the earliest cell wins a tie.
    std::uint64_t best = buckets.occupied.front();
    if (buckets.occupied.size() > 1) {
      auto distance = [&](std::uint64_t c) {
        const auto centre = h3::cell_centre(c);
        return centre ? haversine_km(q.lat, q.lng, centre->first, centre->second)
                      : std::numeric_limits<double>::infinity();
      };
      double best_d = distance(best);
      for (std::size_t i = 1; i < buckets.occupied.size(); ++i) {
        const double d = distance(buckets.occupied[i]);
        if (d < best_d) {
          best = buckets.occupied[i];
          best_d = d;
        }
      }
    }
    append_cell(q, buckets.rows.find(best)->second, other, period, kappa, list);
  }
  keep_cheapest(list, config.max_candidates);
}

struct Edge {
  std::uint32_t a, b;
  float cost;
};

// Every visit of `query` searches among `other`; per-chunk edge lists in
// visit order. `query_is_a` orients the edges A first.
std::vector<std::vector<Edge>> side_searches(const VisitColumns& query, const VisitColumns& other,
                                             const CellBuckets& buckets, double period, double kappa,
                                             const CandidateSearchConfig& config, bool query_is_a) {
  const std::size_t n = query.lat.size();
  std::vector<std::vector<Edge>> parts(ceil_div(n, kSearchChunk));
  parallel_chunks(n, kSearchChunk, [&](std::size_t c, std::size_t b, std::size_t e) {
    std::vector<std::uint64_t> disk;
    std::vector<Candidate> list;
    std::vector<Edge>& out = parts[c];
    for (std::size_t i = b; i < e; ++i) {
      nearby_candidates({query.lat[i], query.lng[i], query.time[i]}, other, buckets, period, kappa, config, disk, list);
      const auto self = static_cast<std::uint32_t>(i);
      for (const Candidate& x : list)
        out.push_back(query_is_a ? Edge{self, x.other, x.cost} : Edge{x.other, self, x.cost});
    }
  });
  return parts;
}

// Offsets and entries of one grouping of the sorted, deduplicated edges.
template <class Group, class Other>
void compress(const std::vector<Edge>& edges, std::size_t n_groups, Group group, Other other,
              std::vector<std::uint32_t>& offsets, std::vector<Candidate>& entries) {
  offsets.assign(n_groups + 1, 0);
  for (const Edge& e : edges) ++offsets[group(e) + 1];
  for (std::size_t i = 0; i < n_groups; ++i) offsets[i + 1] += offsets[i];
  entries.resize(edges.size());
  parallel_ranges(edges.size(), 1 << 16, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) entries[i] = {other(edges[i]), edges[i].cost};
  });
}

}  // namespace

float stvd_ground_cost(double lat_q, double lng_q, double t_q, double lat_v, double lng_v, double t_v, double period,
                       double kappa) {
  const double d = haversine_km(lat_q, lng_q, lat_v, lng_v) * 1000.0;
  const double delta = std::fmod(std::fabs(phase(t_q, period) - phase(t_v, period)), kTwoPi);
  const double dtheta = std::min(delta, kTwoPi - delta);
  const double s = std::sin(dtheta * 0.5);
  const double chord = 2.0 * kappa * s;
  return static_cast<float>(std::sqrt(d * d + chord * chord));
}

Result<CandidateGraph> build_candidate_graph(const VisitColumns& a, const VisitColumns& b, double period,
                                             double kappa, const CandidateSearchConfig& config) {
  const int res = std::min<int>(config.resolution, h3::kMaxResolution);
  const CellBuckets buckets_a = bucket_by_cell(a, res);
  const CellBuckets buckets_b = bucket_by_cell(b, res);
  CandidateSearchConfig cfg = config;
  cfg.resolution = static_cast<std::uint8_t>(res);
  auto from_a = side_searches(a, b, buckets_b, period, kappa, cfg, true);
  auto from_b = side_searches(b, a, buckets_a, period, kappa, cfg, false);

  std::size_t total = 0;
  for (const auto* parts : {&from_a, &from_b})
    for (const auto& p : *parts) total += p.size();
  std::vector<Edge> edges;
  edges.reserve(total);
  for (auto* parts : {&from_a, &from_b})
    for (auto& p : *parts) {
      edges.insert(edges.end(), p.begin(), p.end());
      std::vector<Edge>().swap(p);
    }

  // The two searches of one pair give the same cost, so whichever copy
  // survives the deduplication the graph is the same.
  oneapi::tbb::parallel_sort(edges.begin(), edges.end(),
                             [](const Edge& x, const Edge& y) { return x.a < y.a || (x.a == y.a && x.b < y.b); });
  edges.erase(std::unique(edges.begin(), edges.end(), [](const Edge& x, const Edge& y) { return x.a == y.a && x.b == y.b; }),
              edges.end());
  if (edges.size() > std::numeric_limits<std::uint32_t>::max()) return fail(msg::kStvdTooManyPairs);

  CandidateGraph g;
  compress(edges, a.lat.size(), [](const Edge& e) { return e.a; }, [](const Edge& e) { return e.b; }, g.row_offsets,
           g.row_entries);
  oneapi::tbb::parallel_sort(edges.begin(), edges.end(),
                             [](const Edge& x, const Edge& y) { return x.b < y.b || (x.b == y.b && x.a < y.a); });
  compress(edges, b.lat.size(), [](const Edge& e) { return e.b; }, [](const Edge& e) { return e.a; }, g.col_offsets,
           g.col_entries);
  return g;
}

}  // namespace trakelo
