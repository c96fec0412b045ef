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

// Sine and cosine of half of every visit's phase, so a pair's time chord
// needs no transcendental call: 2 sin(dtheta / 2) = 2 |sin((p - q) / 2)|,
// the same bits whichever visit asks.
struct HalfPhases {
  std::vector<double> sin, cos;
};

HalfPhases half_phases(std::span<const double> times, double period) {
  HalfPhases out{std::vector<double>(times.size()), std::vector<double>(times.size())};
  parallel_ranges(times.size(), 1 << 14, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const double h = phase(times[i], period) * 0.5;
      out.sin[i] = std::sin(h);
      out.cos[i] = std::cos(h);
    }
  });
  return out;
}

struct Side {
  const VisitColumns& visits;
  const HalfPhases& half;
};

// Per-task scratch of the searches.
struct Scratch {
  std::vector<std::uint64_t> disk;
  std::vector<std::uint32_t> rows;
  std::vector<double> lat, lng, metres;
};

// Costs of the gathered rows of `other` from visit q of `query`.
void cost_rows(const Side& query, std::size_t q, const Side& other, double kappa, Scratch& s,
               std::vector<Candidate>& out) {
  const std::size_t n = s.rows.size();
  s.lat.resize(n);
  s.lng.resize(n);
  s.metres.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    s.lat[i] = other.visits.lat[s.rows[i]];
    s.lng[i] = other.visits.lng[s.rows[i]];
  }
  haversine_from_point_into_km(query.visits.lat[q], query.visits.lng[q], s.lat, s.lng, s.metres);
  const double sq = query.half.sin[q], cq = query.half.cos[q];
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t r = s.rows[i];
    const double d = s.metres[i] * 1000.0;
    const double chord = 2.0 * kappa * std::fabs(sq * other.half.cos[r] - cq * other.half.sin[r]);
    out[i] = {r, static_cast<float>(std::sqrt(d * d + chord * chord))};
  }
}

void append_bucket(const CellBuckets& buckets, std::uint64_t cell, Scratch& s) {
  if (auto it = buckets.rows.find(cell); it != buckets.rows.end())
    s.rows.insert(s.rows.end(), it->second.begin(), it->second.end());
}

// The `max_candidates` cheapest (ties to the lower row, so the kept set
// never depends on discovery order).
void keep_cheapest(std::vector<Candidate>& list, std::size_t max_candidates) {
  if (list.size() <= max_candidates) return;
  auto cheaper = [](const Candidate& x, const Candidate& y) {
    return x.cost < y.cost || (x.cost == y.cost && x.other < y.other);
  };
  std::nth_element(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(max_candidates), list.end(), cheaper);
  list.resize(max_candidates);
}

// The candidates of visit q of `query` among the visits of `other`.
void nearby_candidates(const Side& query, std::size_t q, const Side& other, const CellBuckets& buckets, double kappa,
                       const CandidateSearchConfig& config, Scratch& s, std::vector<Candidate>& list) {
  s.rows.clear();
  const double lat = query.visits.lat[q], lng = query.visits.lng[q];
  const std::uint64_t cell0 = h3::latlng_to_cell(lat, lng, config.resolution);
  const std::uint32_t max_ring = std::max<std::uint32_t>(config.max_ring, 1);
  std::uint32_t k = std::min(std::max<std::uint32_t>(config.initial_ring, 1), max_ring);
  if (cell0 != h3::kNoCell) {
    // Each pass widens the disk and gathers afresh.
    for (;;) {
      s.rows.clear();
      if (h3::grid_disk(cell0, static_cast<int>(k), s.disk))
        for (std::uint64_t c : s.disk) append_bucket(buckets, c, s);
      if (s.rows.size() >= config.min_candidates || k >= max_ring) break;
      k = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{k} * 2, max_ring));
    }
  }
  if (s.rows.empty() && !buckets.occupied.empty()) {
    // Nothing within the largest ring: all visits of the nearest occupied
    // cell; strictly nearer replaces, so the earliest cell wins a tie.
    std::uint64_t best = buckets.occupied.front();
    if (buckets.occupied.size() > 1) {
      auto distance = [&](std::uint64_t c) {
        const auto centre = h3::cell_centre(c);
        return centre ? haversine_km(lat, lng, centre->first, centre->second) : std::numeric_limits<double>::infinity();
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
    append_bucket(buckets, best, s);
  }
  cost_rows(query, q, other, kappa, s, list);
  keep_cheapest(list, config.max_candidates);
}

struct Edge {
  std::uint32_t a, b;
  float cost;
};

// Every visit of `query` searches among `other`; per-chunk edge lists in
// visit order. `query_is_a` orients the edges A first.
std::vector<std::vector<Edge>> side_searches(const Side& query, const Side& other, const CellBuckets& buckets,
                                             double kappa, const CandidateSearchConfig& config, bool query_is_a) {
  const std::size_t n = query.visits.lat.size();
  std::vector<std::vector<Edge>> parts(ceil_div(n, kSearchChunk));
  parallel_chunks(n, kSearchChunk, [&](std::size_t c, std::size_t b, std::size_t e) {
    Scratch scratch;
    std::vector<Candidate> list;
    std::vector<Edge>& out = parts[c];
    for (std::size_t i = b; i < e; ++i) {
      nearby_candidates(query, i, other, buckets, kappa, config, scratch, list);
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

Result<CandidateGraph> build_candidate_graph(const VisitColumns& a, const VisitColumns& b, double period,
                                             double kappa, const CandidateSearchConfig& config) {
  const int res = std::min<int>(config.resolution, h3::kMaxResolution);
  const CellBuckets buckets_a = bucket_by_cell(a, res);
  const CellBuckets buckets_b = bucket_by_cell(b, res);
  CandidateSearchConfig cfg = config;
  cfg.resolution = static_cast<std::uint8_t>(res);
  const HalfPhases half_a = half_phases(a.time, period), half_b = half_phases(b.time, period);
  const Side side_a{a, half_a}, side_b{b, half_b};
  auto from_a = side_searches(side_a, side_b, buckets_b, kappa, cfg, true);
  auto from_b = side_searches(side_b, side_a, buckets_a, kappa, cfg, false);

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
