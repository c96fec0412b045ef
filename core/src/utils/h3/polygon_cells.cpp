// Polygon coverage: the cells of the library's polygonToCells (centre
// containment), found faster. The library traces every ring with cells, then
// grows the set from them: each neighbour of a traced or found cell whose
// centre lies in the polygon is found, until nothing new is. The same set is
// grown here: for large polygons by blocks of cells far from every edge,
// taken whole (BlockCover), otherwise level by level on the pool; each centre
// tested at most once, with the library's own point-in-polygon arithmetic
// behind an index of edges by latitude, its size estimates computed once per
// resolution, and its refusals kept (see polygon_cells).
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <h3api.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>
#include <span>
#include <utility>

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
double _hexRadiusKm(H3Index cell);
struct Vec3d {
  double x, y, z;
};
struct CoordIJK {
  int i, j, k;
};
struct FaceIJK {
  int face;
  CoordIJK coord;
};
void _vec3ToFaceIjk(Vec3d p, int res, FaceIJK* h);
H3Index _faceIjkToH3(const FaceIJK* fijk, int res);
}

namespace trakelo::h3 {

namespace {

constexpr double k2Pi = 6.28318530717958647692528676655900576839433;

double normalize_lng(double lng, bool transmeridian) { return transmeridian && lng < 0 ? lng + k2Pi : lng; }

// The library's size estimates start from the radius of a pentagon at the
// resolution, which it recomputes (a boundary and a centre) for every edge
// it traces; it never changes, so it is computed once per resolution.
double pentagon_radius_km(int res) {
  static const std::array<double, 16> radii = [] {
    std::array<double, 16> r{};
    for (int i = 0; i < 16; ++i) {
      H3Index pentagons[12] = {};
      getPentagons(i, pentagons);
      r[static_cast<std::size_t>(i)] = _hexRadiusKm(pentagons[0]);
    }
    return r;
  }();
  return radii[static_cast<std::size_t>(res)];
}

// The library's lineHexEstimate, expression for expression.
H3Error line_hex_estimate(const LatLng& origin, const LatLng& destination, int res, std::int64_t& out) {
  const double dist = greatCircleDistanceKm(&origin, &destination);
  const double dist_ceil = std::ceil(dist / (2 * pentagon_radius_km(res)));
  if (!std::isfinite(dist_ceil)) return E_FAILED;
  out = std::max<std::int64_t>(static_cast<std::int64_t>(dist_ceil), 1);
  return E_SUCCESS;
}

// The library's maxPolygonToCellsSize (its bboxHexEstimate inlined), which
// sizes its tables and so decides where it fails.
H3Error max_polygon_cells(const GeoPolygon& gp, int res, std::int64_t& out) {
  BBox bbox;
  bboxFromGeoLoop(&gp.geoloop, &bbox);
  const double radius = pentagon_radius_km(res);
  const double pentagon_area_km2 = 0.8 * (2.59807621135 * radius * radius);
  const LatLng p1{bbox.north, bbox.east}, p2{bbox.south, bbox.west};
  const double d = greatCircleDistanceKm(&p1, &p2);
  const double lng_diff = std::fabs(p1.lng - p2.lng);
  const double lat_diff = std::fabs(p1.lat - p2.lat);
  if (lng_diff == 0 || lat_diff == 0) return E_FAILED;
  const double length = std::fmax(lng_diff, lat_diff);
  const double width = std::fmin(lng_diff, lat_diff);
  const double ratio = length / width;
  const double a = d * d / std::fmin(3.0, ratio);
  const double estimate_double = std::ceil(a / pentagon_area_km2);
  if (!std::isfinite(estimate_double)) return E_FAILED;
  std::int64_t estimate = std::max<std::int64_t>(static_cast<std::int64_t>(estimate_double), 1);
  std::int64_t total_verts = gp.geoloop.numVerts;
  for (int i = 0; i < gp.numHoles; ++i) total_verts += gp.holes[i].numVerts;
  estimate = std::max(estimate, total_verts);
  out = estimate + 12;  // the library's extra margin for traces near icosahedron edges
  return E_SUCCESS;
}

// Items (edges) listed by latitude: an item spanning [lo, hi] is listed in
// every bucket between those of its two ends, so the items whose span may
// hold a latitude are those of its bucket.
class LatBuckets {
 public:
  LatBuckets() = default;
  // As many buckets as items, halved while the items listed would exceed a
  // few per item (a zigzag ring crosses many latitudes with every edge).
  LatBuckets(const std::vector<std::pair<double, double>>& spans, double south, double north) : south_(south) {
    const double height = north - south;
    const std::size_t m = spans.size();
    buckets_ = height > 0 ? std::max<std::size_t>(m, 1) : 1;
    for (;;) {
      scale_ = height > 0 ? static_cast<double>(buckets_) / height : 0.0;
      std::size_t listed = 0;
      for (auto [lo, hi] : spans) listed += bucket(hi) - bucket(lo) + 1;
      if (buckets_ == 1 || listed <= 4 * m) break;
      buckets_ /= 2;
    }
    first_.assign(buckets_ + 1, 0);
    for (auto [lo, hi] : spans)
      for (std::size_t k = bucket(lo); k <= bucket(hi); ++k) ++first_[k + 1];
    for (std::size_t k = 0; k < buckets_; ++k) first_[k + 1] += first_[k];
    slots_.resize(first_[buckets_]);
    std::vector<std::uint32_t> next(first_.begin(), first_.end() - 1);
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t k = bucket(spans[i].first); k <= bucket(spans[i].second); ++k)
        slots_[next[k]++] = static_cast<std::uint32_t>(i);
  }

  // Monotone in the latitude; latitudes outside [south, north] go to the
  // first or last bucket.
  std::size_t bucket(double lat) const {
    const double x = (lat - south_) * scale_;
    if (!(x > 0)) return 0;
    return x >= static_cast<double>(buckets_ - 1) ? buckets_ - 1 : static_cast<std::size_t>(x);
  }
  std::span<const std::uint32_t> items(std::size_t k) const {
    return std::span<const std::uint32_t>(slots_).subspan(first_[k], first_[k + 1] - first_[k]);
  }

 private:
  double south_ = 0.0, scale_ = 0.0;
  std::size_t buckets_ = 1;
  std::vector<std::uint32_t> first_, slots_;  // items of bucket k: slots_[first_[k] .. first_[k+1])
};

// The library's ray casting over one loop, answered from the edges whose
// latitude range holds the point. Its loop moves the point by an epsilon when
// the point's latitude equals a vertex's, or its longitude does on an edge
// whose range holds it, which makes the answer depend on the edge order: such
// points go to the library itself. Such a vertex always ends an edge of the
// point's bucket (an edge along a latitude shares its ends with the edges
// beside it, unless the whole loop lies along one, which holds nothing).
class LoopTest {
 public:
  explicit LoopTest(const GeoLoop& loop) : loop_(loop) {
    bboxFromGeoLoop(&loop_, &bbox_);
    if (loop.numVerts <= kDirectVerts) return;
    direct_ = false;
    const bool tm = bbox_.east < bbox_.west;
    transmeridian_ = tm;
    const auto n = static_cast<std::size_t>(loop.numVerts);
    std::vector<std::pair<double, double>> spans;
    for (std::size_t i = 0; i < n; ++i) {
      LatLng a = loop.verts[i], b = loop.verts[(i + 1) % n];
      if (a.lat > b.lat) std::swap(a, b);
      // A level edge never counts: the point's latitude would equal a vertex's.
      if (a.lat != b.lat) {
        edges_.push_back({a.lat, b.lat, normalize_lng(a.lng, tm), normalize_lng(b.lng, tm)});
        spans.emplace_back(a.lat, b.lat);
      }
    }
    buckets_ = LatBuckets(spans, bbox_.south, bbox_.north);
  }

  bool transmeridian() const { return bbox_.east < bbox_.west; }

  bool contains(const LatLng& p) const {
    if (direct_) return pointInsideGeoLoop(&loop_, &bbox_, &p);
    if (!bboxContains(&bbox_, &p)) return false;
    const double lat = p.lat;
    const double lng = normalize_lng(p.lng, transmeridian_);
    bool inside = false;
    for (std::uint32_t i : buckets_.items(buckets_.bucket(lat))) {
      const Edge& e = edges_[i];
      if (lat < e.lat_a || lat > e.lat_b) continue;
      if (lat == e.lat_a || lat == e.lat_b || lng == e.lng_a || lng == e.lng_b)
        return pointInsideGeoLoop(&loop_, &bbox_, &p);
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

  GeoLoop loop_;
  BBox bbox_{};
  bool direct_ = true;  // asked of the library itself
  bool transmeridian_ = false;
  std::vector<Edge> edges_;
  LatBuckets buckets_;
};

// The library's pointInsidePolygon: in the exterior and in no hole.
class PolygonTest {
 public:
  explicit PolygonTest(const GeoPolygon& gp) {
    loops_.emplace_back(gp.geoloop);
    for (int i = 0; i < gp.numHoles; ++i) loops_.emplace_back(gp.holes[i]);
  }
  bool transmeridian() const {
    return std::any_of(loops_.begin(), loops_.end(), [](const LoopTest& l) { return l.transmeridian(); });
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
// Sets of cells are sized from the library's table size up to this many
// cells: a small polygon's sets never rehash, a large one's grow as they fill.
constexpr std::size_t kReserveCap = 4096;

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

bool same_position(const FaceIJK& a, const FaceIJK& b) {
  return a.face == b.face && a.coord.i == b.coord.i && a.coord.j == b.coord.j && a.coord.k == b.coord.k;
}

// The library's first step: the cells of points spaced along every edge of
// every ring, each once, in its order. More distinct cells than `bound`
// overflow its table: the library fails then.
Status traced_cells(const GeoPolygon& gp, int res, std::int64_t bound, CellSet& traced,
                    std::vector<std::uint64_t>& search) {
  FaceIJK last{-1, {0, 0, 0}};
  H3Index cell = 0;
  auto trace = [&](const GeoLoop& loop) -> Status {
    for (int i = 0; i < loop.numVerts; ++i) {
      const LatLng origin = loop.verts[i];
      const LatLng destination = i == loop.numVerts - 1 ? loop.verts[0] : loop.verts[i + 1];
      std::int64_t estimate = 0;
      if (H3Error err = line_hex_estimate(origin, destination, res, estimate)) return library_failure(err);
      for (std::int64_t j = 0; j < estimate; ++j) {
        // The library's interpolation, operation for operation.
        const double inv = 1.0 / static_cast<double>(estimate);
        LatLng point;
        point.lat = (origin.lat * static_cast<double>(estimate - j) * inv) + (destination.lat * static_cast<double>(j) * inv);
        point.lng = (origin.lng * static_cast<double>(estimate - j) * inv) + (destination.lng * static_cast<double>(j) * inv);
        // The library's latLngToCell in its two steps (the point is finite):
        // a point at the same face and grid position as the one before it
        // is in the same cell, and skips the second.
        const double r = std::cos(point.lat);
        const Vec3d v{std::cos(point.lng) * r, std::sin(point.lng) * r, std::sin(point.lat)};
        FaceIJK position;
        _vec3ToFaceIjk(v, res, &position);
        if (!same_position(position, last)) {
          cell = _faceIjkToH3(&position, res);
          if (cell == 0) return library_failure(E_FAILED);
          last = position;
        }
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

// Blocks are the cells this many resolutions coarser (49 cells each).
constexpr int kBlockDepth = 2;
// Half-width of a block's box, in average edges of its resolution.
constexpr double kBlockSpread = 1.5;
// Radians added to every box: far above the rounding of a centre, of the
// ray test or of the box test, far below any cell.
constexpr double kBlockMargin = 1e-9;
// Nearer the poles (radians) the boxes stop being narrow: cell by cell there.
constexpr double kBlockMaxLat = 1.5;
// Below this size estimate a polygon holds few whole blocks: cell by cell.
constexpr std::int64_t kBlockMinBound = 2000;

// Edges of every loop of a polygon (none crossing the antimeridian), asked
// whether any passes through a box of latitudes and longitudes.
class EdgeIndex {
 public:
  explicit EdgeIndex(const GeoPolygon& gp) {
    add(gp.geoloop);
    for (int i = 0; i < gp.numHoles; ++i) add(gp.holes[i]);
    std::vector<std::pair<double, double>> spans;
    spans.reserve(edges_.size());
    double south = std::numeric_limits<double>::max(), north = std::numeric_limits<double>::lowest();
    for (const Edge& e : edges_) {
      spans.emplace_back(std::min(e.lat0, e.lat1), std::max(e.lat0, e.lat1));
      south = std::min(south, spans.back().first);
      north = std::max(north, spans.back().second);
    }
    if (edges_.empty()) return;
    south_ = south;
    north_ = north;
    buckets_ = LatBuckets(spans, south, north);
  }

  bool crosses(double south, double north, double west, double east) const {
    if (edges_.empty() || north < south_ || south > north_) return false;
    const std::size_t last = buckets_.bucket(north);
    for (std::size_t k = buckets_.bucket(south); k <= last; ++k)
      for (std::uint32_t i : buckets_.items(k))
        if (edges_[i].meets(south, north, west, east)) return true;
    return false;
  }

 private:
  struct Edge {
    double lat0, lng0, lat1, lng1;
    // Whether the segment meets the box: their boxes overlap and the box's
    // corners are not all on one side of the segment's line. The caller's
    // boxes carry a margin far above the rounding of these products.
    bool meets(double south, double north, double west, double east) const {
      if (std::max(lat0, lat1) < south || std::min(lat0, lat1) > north || std::max(lng0, lng1) < west ||
          std::min(lng0, lng1) > east)
        return false;
      const double dlat = lat1 - lat0, dlng = lng1 - lng0;
      auto side = [&](double lat, double lng) { return dlng * (lat - lat0) - dlat * (lng - lng0); };
      const double a = side(south, west), b = side(south, east), c = side(north, west), d = side(north, east);
      return !((a > 0 && b > 0 && c > 0 && d > 0) || (a < 0 && b < 0 && c < 0 && d < 0));
    }
  };

  void add(const GeoLoop& loop) {
    for (int i = 0; i < loop.numVerts; ++i) {
      const LatLng a = loop.verts[i], b = loop.verts[(i + 1) % loop.numVerts];
      edges_.push_back({a.lat, a.lng, b.lat, b.lng});
    }
  }

  std::vector<Edge> edges_;
  double south_ = 0.0, north_ = 0.0;
  LatBuckets buckets_;
};

// The grown set, found block by block. A block is a cell kBlockDepth
// resolutions coarser; where no edge comes near its grandchildren's centres,
// they are all in or all out, and a block that is in joins whole, its cells
// never tested one by one. Cells of the other blocks are grown one by one as
// before.
//
// Why the set is the same (the grown set is every cell whose centre is in,
// joined through neighbours to a neighbour of a traced cell):
//  - A block is settled when the box of latitudes and longitudes around its
//    centre, kBlockSpread average edges of its resolution wide each way,
//    meets no edge. The grandchildren's centres lie within 0.98 such edges of
//    the block's centre at every resolution (measured, pentagons included),
//    so the ray test gives all of them the answer of the block's centre.
//  - Neighbouring blocks' centres lie within 1.92 such edges (measured), so
//    the straight line between two settled-in blocks' centres, or between two
//    centres of one block, stays in their boxes even widened by a cell of the
//    fine resolution: the cells along it are all in, a chain of neighbours.
//    Joining a block whole, or a settled-in neighbour block, adds only cells
//    the growth would reach.
//  - A neighbour of a grandchild of a block is a grandchild of the block or
//    of one of its neighbours (checked on 1.5 million neighbours, pentagons
//    included), so looking at the neighbour blocks finds every cell the
//    growth would add next to a block.
//  - In the other blocks a centre is tested alone unless its parent's box
//    meets no edge either; the answer is the same.
class BlockCover {
 public:
  BlockCover(const PolygonTest& inside, const GeoPolygon& gp, int res)
      : inside_(inside), edges_(gp), res_(res), block_res_(res - kBlockDepth) {
    double edge_km = 0.0;
    getHexagonEdgeLengthAvgKm(block_res_, &edge_km);
    reach_ = kBlockSpread * edge_km / kEarthRadiusKm + kBlockMargin;
    getHexagonEdgeLengthAvgKm(res - 1, &edge_km);
    parent_reach_ = kBlockSpread * edge_km / kEarthRadiusKm + kBlockMargin;
  }

  // The grown set from the traced cells, appended to `out`; false when it
  // holds more than `bound` cells (nothing appended then).
  bool grow(const std::vector<std::uint64_t>& traced, std::size_t bound, std::vector<std::uint64_t>& out) {
    for (std::uint64_t t : traced) neighbours_of(t);
    while (!cells_.empty() || !blocks_.empty()) {
      // Past the library's table, stop: the call fails anyway.
      if (grown_ > bound) return false;
      if (!blocks_.empty()) {
        const std::uint64_t b = blocks_.back();
        blocks_.pop_back();
        expand_block(b);
      } else {
        const std::uint64_t c = cells_.back();
        cells_.pop_back();
        neighbours_of(c);
      }
    }
    if (grown_ > bound) return false;
    const std::size_t start = out.size();
    out.resize(start + grown_);
    std::size_t at = start;
    for (std::uint64_t b : grown_blocks_) {
      std::int64_t n = 0;
      cellToChildrenSize(b, res_, &n);
      cellToChildren(b, res_, out.data() + at);
      at += static_cast<std::size_t>(n);
    }
    std::copy(grown_cells_.begin(), grown_cells_.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
  }

 private:
  enum Class : std::uint8_t { kOut, kIn, kMixed };
  // Fine cells' states.
  static constexpr std::uint8_t kTested = 1, kCentreIn = 2, kGrown = 4;

  Class block_class(std::uint64_t block) {
    auto [it, fresh] = classes_.try_emplace(block, kMixed);
    if (fresh) it->second = settle(block, reach_);
    return it->second;
  }

  Class settle(std::uint64_t block, double reach) const {
    LatLng c;
    cellToLatLng(block, &c);
    const double south = c.lat - reach, north = c.lat + reach;
    if (south < -kBlockMaxLat || north > kBlockMaxLat) return kMixed;
    // Widest longitude of a point within reach of the centre.
    const double ratio = std::sin(reach) / std::cos(std::max(-south, north));
    if (!(ratio < 1.0)) return kMixed;
    const double dlng = std::asin(ratio) + kBlockMargin;
    const double west = c.lng - dlng, east = c.lng + dlng;
    // Centres near the antimeridian may wrap to the other side.
    if (west < -kPi || east > kPi) return kMixed;
    if (edges_.crosses(south, north, west, east)) return kMixed;
    return inside_.contains(c) ? kIn : kOut;
  }

  bool centre_in(std::uint64_t cell) {
    std::uint8_t& state = states_[cell];
    if (!(state & kTested)) {
      // Near the edges, the seven cells of a parent far enough from them
      // are settled together (its children's centres lie within 0.72
      // average edges of its own, measured as for blocks).
      H3Index parent = 0;
      cellToParent(cell, res_ - 1, &parent);
      auto [it, fresh] = parent_classes_.try_emplace(parent, kMixed);
      if (fresh) it->second = settle(parent, parent_reach_);
      bool in = it->second == kIn;
      if (it->second == kMixed) {
        LatLng centre;
        cellToLatLng(cell, &centre);
        in = inside_.contains(centre);
      }
      state |= kTested | (in ? kCentreIn : 0);
    }
    return state & kCentreIn;
  }

  std::uint64_t block_of(std::uint64_t cell) const {
    H3Index parent = 0;
    cellToParent(cell, block_res_, &parent);
    return parent;
  }

  void grow_block(std::uint64_t block) {
    if (grown_block_set_.insert(block).second) {
      std::int64_t n = 0;
      cellToChildrenSize(block, res_, &n);
      grown_ += static_cast<std::size_t>(n);
      grown_blocks_.push_back(block);
      blocks_.push_back(block);
    }
  }
  void grow_cell(std::uint64_t cell) {
    std::uint8_t& state = states_[cell];
    if (!(state & kGrown)) {
      state |= kGrown;
      ++grown_;
      grown_cells_.push_back(cell);
      cells_.push_back(cell);
    }
  }

  // A cell the growth looks at: in with its block, or tested alone.
  void visit(std::uint64_t cell) {
    const std::uint64_t block = block_of(cell);
    const Class k = block_class(block);
    if (k == kIn)
      grow_block(block);
    else if (k == kMixed && centre_in(cell))
      grow_cell(cell);
  }

  void neighbours_of(std::uint64_t cell) {
    H3Index ring[7] = {};
    gridDisk(cell, 1, ring);  // the library ignores a failure here too
    for (H3Index c : ring)
      if (c != 0) visit(c);
  }

  // A grown block reaches the settled-in blocks around it and, in the others,
  // the cells in next to its own.
  void expand_block(std::uint64_t block) {
    H3Index ring[7] = {};
    gridDisk(block, 1, ring);
    for (H3Index b : ring) {
      if (b == 0 || b == block) continue;
      const Class k = block_class(b);
      if (k == kIn)
        grow_block(b);
      else if (k == kMixed)
        prepare(b);
    }
    if (auto it = waiting_.find(block); it != waiting_.end()) {
      for (std::uint64_t c : it->second) grow_cell(c);
      waiting_.erase(it);
    }
  }

  // Tests every cell of an unsettled block once and notes which settled-in
  // blocks each one in touches: grown now if that block is, else when it is.
  void prepare(std::uint64_t block) {
    if (!prepared_.insert(block).second) return;
    H3Index children[kMaxBlockCells] = {};
    std::int64_t n = 0;
    cellToChildrenSize(block, res_, &n);
    cellToChildren(block, res_, children);
    for (std::int64_t i = 0; i < n; ++i) {
      const std::uint64_t c = children[i];
      if (!centre_in(c)) continue;
      H3Index ring[7] = {};
      gridDisk(c, 1, ring);
      for (H3Index r : ring) {
        if (r == 0) continue;
        const std::uint64_t b = block_of(r);
        if (b == block || block_class(b) != kIn) continue;
        if (grown_block_set_.contains(b))
          grow_cell(c);
        else
          waiting_[b].push_back(c);
      }
    }
  }

  static constexpr double kPi = 3.14159265358979323846264338327950288;
  static constexpr double kEarthRadiusKm = 6371.007180918475;  // the library's
  static constexpr std::size_t kMaxBlockCells = 49;

  const PolygonTest& inside_;
  EdgeIndex edges_;
  int res_, block_res_;
  double reach_ = 0.0, parent_reach_ = 0.0;
  std::size_t grown_ = 0;  // cells in the grown blocks and cells
  absl::flat_hash_map<std::uint64_t, Class> classes_, parent_classes_;
  absl::flat_hash_map<std::uint64_t, std::uint8_t> states_;
  absl::flat_hash_set<std::uint64_t> grown_block_set_, prepared_;
  absl::flat_hash_map<std::uint64_t, std::vector<std::uint64_t>> waiting_;
  std::vector<std::uint64_t> grown_blocks_, grown_cells_;
  std::vector<std::uint64_t> blocks_, cells_;  // to expand
};

bool use_blocks(const PolygonTest& inside, int res, std::int64_t bound) {
  return res >= kBlockDepth && bound >= kBlockMinBound && !inside.transmeridian();
}

// The library's growth, level by level on the pool: each neighbour of a
// traced or found cell whose centre lies in the polygon is found, until
// nothing new is (a traced cell found again has had its neighbours looked at
// already). False when more than `bound` cells are found (nothing appended
// then).
bool flood(const PolygonTest& inside, const CellSet& traced, std::vector<std::uint64_t> frontier, std::size_t bound,
           std::vector<std::uint64_t>& out) {
  CellSet seen;  // every cell whose centre was tested, in or out
  seen.reserve(std::min<std::size_t>(2 * bound, kReserveCap));
  const std::size_t first_out = out.size();
  std::vector<std::uint64_t> fresh;
  std::vector<std::uint8_t> in;
  while (!frontier.empty()) {
    if (frontier.size() <= kLevelChunk) {
      // A small level: each neighbour tested as it is first seen.
      fresh.clear();
      for (std::uint64_t x : frontier) {
        H3Index ring[7] = {};
        gridDisk(x, 1, ring);  // the library ignores a failure here too
        for (H3Index c : ring) {
          if (c == 0 || !seen.insert(c).second) continue;
          LatLng centre;
          cellToLatLng(c, &centre);
          if (!inside.contains(centre)) continue;
          out.push_back(c);
          if (!traced.contains(c)) fresh.push_back(c);
        }
      }
      frontier.swap(fresh);
    } else {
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
      for (std::size_t i = 0; i < fresh.size(); ++i) {
        if (!in[i]) continue;
        out.push_back(fresh[i]);
        if (!traced.contains(fresh[i])) frontier.push_back(fresh[i]);
      }
    }
    if (out.size() - first_out > bound) {
      out.resize(first_out);
      return false;
    }
  }
  return true;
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
  if (H3Error err = max_polygon_cells(gp, res, bound)) return library_failure(err);
  if (bound <= 0) return Status::success();
  // Refused as the library's three tables of this size would be.
  require_fits_in_memory(static_cast<std::uint64_t>(bound), 3 * sizeof(H3Index));

  std::vector<std::uint64_t> frontier;
  CellSet traced;
  traced.reserve(std::min<std::size_t>(static_cast<std::size_t>(bound), kReserveCap));
  if (Status s = traced_cells(gp, res, bound, traced, frontier); !s) return s;
  const PolygonTest inside(gp);
  const std::size_t first_out = out.size();
  const auto limit = static_cast<std::size_t>(bound);
  // The library's table of `bound` cells overflows past that many.
  const bool fits = use_blocks(inside, res, bound) ? BlockCover(inside, gp, res).grow(frontier, limit, out)
                                                   : flood(inside, traced, std::move(frontier), limit, out);
  if (!fits) return library_failure(E_FAILED);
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
