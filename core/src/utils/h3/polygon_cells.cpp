// Polygon coverage: the cells of the library's polygonToCells (centre
// containment), found faster. The library traces every ring with cells, then
// grows the set from them: each neighbour of a traced or found cell whose
// centre lies in the polygon is found, until nothing new is. The same set is
// grown here level by level on the pool, each centre tested once, with the
// library's own point-in-polygon arithmetic behind an index of edges by
// latitude, and the library's refusals kept (see polygon_cells).
#include <absl/container/flat_hash_set.h>
#include <h3api.h>

#include <algorithm>
#include <limits>
#include <new>

#include "utils/h3/h3.h"
#include "utils/memory_fit.h"
#include "utils/messages.h"
#include "utils/parallel.h"

// Internals of the pinned library (linked statically), used so that traces,
// boxes and the containment fallback are its own arithmetic.
extern "C" {
struct BBox {
  double north, south, east, west;
};
void bboxFromGeoLoop(const GeoLoop* loop, BBox* bbox);
bool bboxContains(const BBox* bbox, const LatLng* point);
bool pointInsideGeoLoop(const GeoLoop* loop, const BBox* bbox, const LatLng* coord);
H3Error lineHexEstimate(const LatLng* origin, const LatLng* destination, int res, std::int64_t* out);
}

namespace trakelo::h3 {

namespace {

constexpr double k2Pi = 6.28318530717958647692528676655900576839433;

double normalize_lng(double lng, bool transmeridian) { return transmeridian && lng < 0 ? lng + k2Pi : lng; }

// The library's ray casting over one loop, answered from the edges whose
// latitude range holds the point. Its loop moves the point by an epsilon when
// the point's latitude or longitude equals a vertex's, which makes the answer
// depend on the edge order: such points go to the library itself.
class LoopTest {
 public:
  explicit LoopTest(const GeoLoop& loop) : loop_(loop) {
    bboxFromGeoLoop(&loop_, &bbox_);
    if (loop.numVerts <= kDirectVerts) return;
    const bool tm = bbox_.east < bbox_.west;
    transmeridian_ = tm;
    const auto n = static_cast<std::size_t>(loop.numVerts);
    lats_.reserve(n);
    lngs_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      LatLng a = loop.verts[i], b = loop.verts[(i + 1) % n];
      lats_.push_back(a.lat);
      lngs_.push_back(normalize_lng(a.lng, tm));
      if (a.lat > b.lat) std::swap(a, b);
      // A level edge never counts: the point's latitude would equal a vertex's.
      if (a.lat != b.lat) edges_.push_back({a.lat, b.lat, normalize_lng(a.lng, tm), normalize_lng(b.lng, tm)});
    }
    std::sort(lats_.begin(), lats_.end());
    std::sort(lngs_.begin(), lngs_.end());
    build_buckets();
  }

  bool contains(const LatLng& p) const {
    if (lats_.empty()) return pointInsideGeoLoop(&loop_, &bbox_, &p);
    if (!bboxContains(&bbox_, &p)) return false;
    const double lat = p.lat;
    const double lng = normalize_lng(p.lng, transmeridian_);
    if (std::binary_search(lats_.begin(), lats_.end(), lat) || std::binary_search(lngs_.begin(), lngs_.end(), lng))
      return pointInsideGeoLoop(&loop_, &bbox_, &p);
    const std::size_t k = bucket(lat);
    bool inside = false;
    for (std::uint32_t i = first_[k]; i < first_[k + 1]; ++i) {
      const Edge& e = edges_[slots_[i]];
      if (lat < e.lat_a || lat > e.lat_b) continue;
      const double ratio = (lat - e.lat_a) / (e.lat_b - e.lat_a);
      const double test_lng = normalize_lng(e.lng_a + (e.lng_b - e.lng_a) * ratio, transmeridian_);
      if (test_lng > lng) inside = !inside;
    }
    return inside;
  }

 private:
  // Loops this small are cheaper to test the library's way.
  static constexpr int kDirectVerts = 12;

  struct Edge {
    double lat_a, lat_b, lng_a, lng_b;  // lat_a < lat_b
  };

  // Monotone in the latitude, so an edge listed in the buckets of its two
  // ends is in the bucket of every latitude between them.
  std::size_t bucket(double lat) const {
    const double x = (lat - bbox_.south) * scale_;
    return x >= static_cast<double>(buckets_ - 1) ? buckets_ - 1 : static_cast<std::size_t>(x);
  }

  // As many buckets as edges, halved while the edges listed would exceed a
  // few per edge (a zigzag ring crosses many latitudes with every edge).
  void build_buckets() {
    const double height = bbox_.north - bbox_.south;
    const std::size_t m = edges_.size();
    buckets_ = height > 0 ? std::max<std::size_t>(m, 1) : 1;
    for (;;) {
      scale_ = height > 0 ? static_cast<double>(buckets_) / height : 0.0;
      std::size_t listed = 0;
      for (const Edge& e : edges_) listed += bucket(e.lat_b) - bucket(e.lat_a) + 1;
      if (buckets_ == 1 || listed <= 4 * m) break;
      buckets_ /= 2;
    }
    first_.assign(buckets_ + 1, 0);
    for (const Edge& e : edges_)
      for (std::size_t k = bucket(e.lat_a); k <= bucket(e.lat_b); ++k) ++first_[k + 1];
    for (std::size_t k = 0; k < buckets_; ++k) first_[k + 1] += first_[k];
    slots_.resize(first_[buckets_]);
    std::vector<std::uint32_t> next(first_.begin(), first_.end() - 1);
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t k = bucket(edges_[i].lat_a); k <= bucket(edges_[i].lat_b); ++k)
        slots_[next[k]++] = static_cast<std::uint32_t>(i);
  }

  GeoLoop loop_;
  BBox bbox_{};
  bool transmeridian_ = false;
  std::vector<double> lats_, lngs_;  // sorted vertex latitudes and normalized longitudes
  std::vector<Edge> edges_;
  std::size_t buckets_ = 1;
  double scale_ = 0.0;
  std::vector<std::uint32_t> first_, slots_;  // edges of bucket k: slots_[first_[k] .. first_[k+1])
};

// The library's pointInsidePolygon: in the exterior and in no hole.
class PolygonTest {
 public:
  explicit PolygonTest(const GeoPolygon& gp) {
    loops_.emplace_back(gp.geoloop);
    for (int i = 0; i < gp.numHoles; ++i) loops_.emplace_back(gp.holes[i]);
  }
  bool contains(const LatLng& p) const {
    if (!loops_[0].contains(p)) return false;
    for (std::size_t i = 1; i < loops_.size(); ++i)
      if (loops_[i].contains(p)) return false;
    return true;
  }

 private:
  std::vector<LoopTest> loops_;
};

using CellSet = absl::flat_hash_set<std::uint64_t>;

[[nodiscard]] Status library_failure(H3Error err) {
  if (err == E_MEMORY_ALLOC) throw std::bad_alloc();
  return fail(msg::h3_library_failure(describeH3Error(err)));
}

// Items per task of a growth level; smaller levels run on the calling thread.
constexpr std::size_t kLevelChunk = 256;

// body(begin, end) over [0, n) in fixed chunks, on the pool when worth it.
template <class F>
void level_chunks(std::size_t n, F&& body) {
  if (n <= kLevelChunk)
    body(std::size_t{0}, n);
  else
    parallel_chunks(n, kLevelChunk, [&](std::size_t, std::size_t b, std::size_t e) { body(b, e); });
}

// The library's first step: the cells of points spaced along every edge of
// every ring, each once, in its order. More distinct cells than `bound`
// overflow its table: the library fails then.
Status traced_cells(const GeoPolygon& gp, int res, std::int64_t bound, CellSet& traced,
                    std::vector<std::uint64_t>& search) {
  auto trace = [&](const GeoLoop& loop) -> Status {
    for (int i = 0; i < loop.numVerts; ++i) {
      const LatLng origin = loop.verts[i];
      const LatLng destination = i == loop.numVerts - 1 ? loop.verts[0] : loop.verts[i + 1];
      std::int64_t estimate = 0;
      if (H3Error err = lineHexEstimate(&origin, &destination, res, &estimate)) return library_failure(err);
      for (std::int64_t j = 0; j < estimate; ++j) {
        // The library's interpolation, operation for operation.
        const double inv = 1.0 / static_cast<double>(estimate);
        LatLng point;
        point.lat = (origin.lat * static_cast<double>(estimate - j) * inv) + (destination.lat * static_cast<double>(j) * inv);
        point.lng = (origin.lng * static_cast<double>(estimate - j) * inv) + (destination.lng * static_cast<double>(j) * inv);
        H3Index cell = 0;
        if (H3Error err = latLngToCell(&point, res, &cell)) return library_failure(err);
        if (traced.insert(cell).second) {
          if (traced.size() > static_cast<std::size_t>(bound)) return library_failure(E_FAILED);
          search.push_back(cell);
        }
      }
    }
    return Status::success();
  };
  if (Status s = trace(gp.geoloop); !s) return s;
  for (int i = 0; i < gp.numHoles; ++i)
    if (Status s = trace(gp.holes[i]); !s) return s;
  return Status::success();
}

}  // namespace

Status polygon_cells(const Polygon& polygon, int res, std::vector<std::uint64_t>& out) {
  // The library's loops point into these buffers, in radians.
  std::vector<std::vector<LatLng>> verts;
  verts.reserve(polygon.size());
  for (const Ring& ring : polygon) {
    if (ring.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) throw std::bad_alloc();
    auto& v = verts.emplace_back();
    v.reserve(ring.size());
    for (auto [lng, lat] : ring) v.push_back(LatLng{degsToRads(lat), degsToRads(lng)});
  }
  std::vector<GeoLoop> holes;
  for (std::size_t i = 1; i < verts.size(); ++i)
    holes.push_back(GeoLoop{static_cast<int>(verts[i].size()), verts[i].data()});
  if (holes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) throw std::bad_alloc();
  const GeoPolygon gp{GeoLoop{static_cast<int>(verts[0].size()), verts[0].data()}, static_cast<int>(holes.size()),
                      holes.empty() ? nullptr : holes.data()};
  // The library sizes its tables by this bound, which decides where it fails.
  std::int64_t bound = 0;
  if (H3Error err = maxPolygonToCellsSize(&gp, res, CONTAINMENT_CENTER, &bound)) return library_failure(err);
  if (bound <= 0) return Status::success();
  // Refused as the library's three tables of this size would be.
  require_fits_in_memory(static_cast<std::uint64_t>(bound), 3 * sizeof(H3Index));

  std::vector<std::uint64_t> frontier;
  {
    CellSet traced;
    if (Status s = traced_cells(gp, res, bound, traced, frontier); !s) return s;
  }
  CellSet seen;  // every cell whose centre was tested, in or out
  const PolygonTest inside(gp);
  const std::size_t first_out = out.size();
  std::vector<std::uint64_t> fresh;
  std::vector<std::uint8_t> in;
  while (!frontier.empty()) {
    // Neighbours not tested yet, per chunk of the frontier.
    const std::size_t chunks = ceil_div(frontier.size(), kLevelChunk);
    std::vector<std::vector<std::uint64_t>> found(chunks);
    level_chunks(frontier.size(), [&](std::size_t b, std::size_t e) {
      auto& mine = found[b / kLevelChunk];
      for (std::size_t i = b; i < e; ++i) {
        H3Index ring[7] = {};
        gridDisk(frontier[i], 1, ring);  // the library ignores a failure here too
        for (H3Index c : ring)
          if (c != 0 && !seen.contains(c)) mine.push_back(c);
      }
    });
    fresh.clear();
    for (const auto& mine : found)
      for (std::uint64_t c : mine)
        if (seen.insert(c).second) fresh.push_back(c);
    in.assign(fresh.size(), 0);
    level_chunks(fresh.size(), [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        LatLng centre;
        cellToLatLng(fresh[i], &centre);
        in[i] = inside.contains(centre);
      }
    });
    frontier.clear();
    for (std::size_t i = 0; i < fresh.size(); ++i)
      if (in[i]) frontier.push_back(fresh[i]);
    out.insert(out.end(), frontier.begin(), frontier.end());
    // The library's table of `bound` cells overflows past that many.
    if (out.size() - first_out > static_cast<std::size_t>(bound)) {
      out.resize(first_out);
      return library_failure(E_FAILED);
    }
  }
  // Exactly full, the library may still overflow depending on its visiting
  // order: let it decide.
  if (out.size() - first_out == static_cast<std::size_t>(bound)) {
    out.resize(first_out);
    std::vector<H3Index> cells(static_cast<std::size_t>(bound), 0);
    if (H3Error err = polygonToCells(&gp, res, CONTAINMENT_CENTER, cells.data())) return library_failure(err);
    for (H3Index c : cells)
      if (c != 0) out.push_back(c);
  }
  return Status::success();
}

}  // namespace trakelo::h3
