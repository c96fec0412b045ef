#include "trajectory/distance.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <utility>
#include <vector>

#include "trajectory/messages.h"
#include "utils/haversine.h"
#include "utils/parallel.h"
#include "utils/random.h"

namespace trakelo {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// IEEE minNum / maxNum (a NaN operand yields the other), written as a
// compare and select so that the loops stay free of library calls and
// vectorise.
inline double min_num(double a, double b) { return (b < a || a != a) ? b : a; }
inline double max_num(double a, double b) { return (b > a || a != a) ? b : a; }
// The same where `a` is never NaN: one vector minimum or maximum.
inline double min_of_number(double a, double b) { return b < a ? b : a; }
inline double max_of_number(double a, double b) { return b > a ? b : a; }

// Finite coordinates give finite distances, and then no table holds a NaN.
bool all_finite(std::span<const double> lat_a, std::span<const double> lon_a, std::span<const double> lat_b,
                std::span<const double> lon_b) {
  for (std::span<const double> column : {lat_a, lon_a, lat_b, lon_b})
    for (double v : column)
      if (!std::isfinite(v)) return false;
  return true;
}

Status validate_columns(std::span<const double> lat_a, std::span<const double> lon_a, std::span<const double> lat_b,
                        std::span<const double> lon_b) {
  return validate_two_sequences(lat_a.size(), lon_a.size(), lat_b.size(), lon_b.size());
}

// Hausdorff, Fréchet and the LCSS match test only compare distances, and
// the great-circle distance grows with the chord between the points' unit
// vectors. Once every point's vector is known a chord costs a few
// multiply-adds, so chords settle every comparison that is not close and
// the great-circle routine measures only the pairs they cannot settle:
// every value returned is still the great-circle distance of the very pair
// (or an equal one) the plain evaluation picks.
//
// The margin: for coordinates within kChordDegrees (17.5 radians) the
// conversion to radians and the sine and cosine leave each component of a
// vector within about 6e-15 of the true one, so a computed chord is within
// about 2.5e-14 of the true chord, near zero as well (the error is absolute:
// the differences of nearby points cancel exactly, but their errors stay),
// and the great-circle routine within about 2e-15 of the true central
// angle. An arc grows at least as fast as its chord, so two chords more than
// kChordMargin apart order the routine's two distances alike (or give equal
// ones): 1e-12 is fifteen times the sum of those errors and 6 micrometres on
// the Earth, so only true near-ties get measured.
constexpr double kChordMargin = 1e-12;
constexpr double kChordDegrees = 1000.0;

// Whether every coordinate is finite and within kChordDegrees.
bool chords_apply(std::span<const double> lat_a, std::span<const double> lon_a, std::span<const double> lat_b,
                  std::span<const double> lon_b) {
  for (std::span<const double> column : {lat_a, lon_a, lat_b, lon_b})
    for (double v : column)
      if (!(std::fabs(v) <= kChordDegrees)) return false;
  return true;
}

// Squared chords at or below squared_chord_below(c) are surely shorter than
// the chord c, those above squared_chord_above(c) surely longer (-1 when no
// chord is surely shorter).
inline double squared_chord_below(double c) {
  const double d = c - kChordMargin;
  return d > 0.0 ? d * d : -1.0;
}
inline double squared_chord_above(double c) {
  const double d = c + kChordMargin;
  return d * d;
}

// Unit vectors of points given in degrees, one column per axis.
struct UnitVectors {
  UnitVectors() = default;
  UnitVectors(std::span<const double> lat, std::span<const double> lon) : x(lat.size()), y(lat.size()), z(lat.size()) {
    for (std::size_t i = 0; i < lat.size(); ++i) {
      const double phi = lat[i] * kDegToRad, lambda = lon[i] * kDegToRad;
      const double c = std::cos(phi);
      x[i] = c * std::cos(lambda);
      y[i] = c * std::sin(lambda);
      z[i] = std::sin(phi);
    }
  }
  std::size_t size() const { return x.size(); }
  // out[i] = the squared chord from point p to point begin + i of q.
  void chords_from(std::size_t p, const UnitVectors& q, std::size_t begin, std::span<double> out) const {
    const double px = x[p], py = y[p], pz = z[p];
    const double* __restrict qx = q.x.data() + begin;
    const double* __restrict qy = q.y.data() + begin;
    const double* __restrict qz = q.z.data() + begin;
    double* __restrict o = out.data();
    for (std::size_t i = 0; i < out.size(); ++i) {
      const double dx = px - qx[i], dy = py - qy[i], dz = pz - qz[i];
      o[i] = dx * dx + dy * dy + dz * dz;
    }
  }
  // out[i] = the squared chord from point begin + i to point q_begin + i of q.
  void chords_along(std::size_t begin, const UnitVectors& q, std::size_t q_begin, std::span<double> out) const {
    const double* __restrict px = x.data() + begin;
    const double* __restrict py = y.data() + begin;
    const double* __restrict pz = z.data() + begin;
    const double* __restrict qx = q.x.data() + q_begin;
    const double* __restrict qy = q.y.data() + q_begin;
    const double* __restrict qz = q.z.data() + q_begin;
    double* __restrict o = out.data();
    for (std::size_t i = 0; i < out.size(); ++i) {
      const double dx = px[i] - qx[i], dy = py[i] - qy[i], dz = pz[i] - qz[i];
      o[i] = dx * dx + dy * dy + dz * dz;
    }
  }
  std::vector<double> x, y, z;
};

// The dynamic programmes fill an (outer + 1) x (inner + 1) table whose row 0
// and column 0 are a border, with the longer sequence as the rows (outer)
// and the shorter as the columns (inner); cell (i, j) of the interior costs
// d(outer i - 1, inner j - 1), A's point always first. Each cell evaluates
// the expression of a row-by-row walk over that orientation with the same
// operands in the same order, so its value is that walk's bit for bit,
// however the cells are scheduled:
//  - The table is cut into tiles; a tile depends only on the one above it
//    and the one to its left, and runs on the pool once both are done.
//  - Inside a tile the cells go by anti-diagonals: a diagonal depends only
//    on the two before it, so its loop carries no dependency (it
//    vectorises), and its point pairs are contiguous in the columns' sequence
//    and in a reversed copy of the rows' one, so its distances are one batch
//    of the great-circle kernel, measured just before they are used.

// Scratch of one tile: a diagonal's distances, and the pairs picked from it.
struct TileScratch {
  explicit TileScratch(std::size_t w) : cost(w), chord(w), lat1(w), lon1(w), lat2(w), lon2(w), picked(w) {}
  std::vector<double> cost, chord, lat1, lon1, lat2, lon2;
  std::vector<std::size_t> picked;
  bool dense = true;  // whether many cells of the last diagonal were open
};

class CostMatrix {
 public:
  CostMatrix(std::span<const double> lat_a, std::span<const double> lon_a, std::span<const double> lat_b,
             std::span<const double> lon_b)
      : transposed_(lat_b.size() > lat_a.size()),
        inner_lat_(transposed_ ? lat_a : lat_b),
        inner_lon_(transposed_ ? lon_a : lon_b),
        outer_lat_(transposed_ ? lat_b.rbegin() : lat_a.rbegin(), transposed_ ? lat_b.rend() : lat_a.rend()),
        outer_lon_(transposed_ ? lon_b.rbegin() : lon_a.rbegin(), transposed_ ? lon_b.rend() : lon_a.rend()) {}

  std::size_t outer() const { return outer_lat_.size(); }
  std::size_t inner() const { return inner_lat_.size(); }

  // Unit vectors for chords(), in the same orientation.
  void add_unit_vectors() {
    outer_units_ = UnitVectors(outer_lat_, outer_lon_);
    inner_units_ = UnitVectors(inner_lat_, inner_lon_);
  }
  // out[t] = the squared chord of the pair of diagonal(o, q, k, out).
  void chords(std::size_t o, std::size_t q, std::size_t k, double* out) const {
    outer_units_.chords_along(outer() - 1 - o, inner_units_, q, std::span(out, k));
  }
  // The squared chord of outer point o and inner point q.
  double chord(std::size_t o, std::size_t q) const {
    double out;
    outer_units_.chords_along(outer() - 1 - o, inner_units_, q, std::span(&out, 1));
    return out;
  }

  // out[t] = d(outer o - t, inner q + t) for t < k: k cells of one
  // anti-diagonal, from row o up and to the right.
  void diagonal(std::size_t o, std::size_t q, std::size_t k, double* out) const {
    // Outer point o sits at position outer - 1 - o of the reversed copy.
    const std::size_t r = outer() - 1 - o;
    measure(std::span<const double>(outer_lat_).subspan(r, k), std::span<const double>(outer_lon_).subspan(r, k),
            inner_lat_.subspan(q, k), inner_lon_.subspan(q, k), std::span(out, k));
  }

  // Distances along a path from the first cell to the last that steps one
  // row at a time and at most one column (outer >= inner).
  std::vector<double> straight_path() const {
    const std::size_t n = outer();
    std::vector<double> olat(n), olon(n), ilat(n), ilon(n), out(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t j = straight_column(i);
      olat[i] = outer_lat_[n - 1 - i];
      olon[i] = outer_lon_[n - 1 - i];
      ilat[i] = inner_lat_[j];
      ilon[i] = inner_lon_[j];
    }
    measure(olat, olon, ilat, ilon, out);
    return out;
  }
  // Its row i visits column straight_column(i).
  std::size_t straight_column(std::size_t i) const {
    const std::size_t n = outer(), m = inner();
    return n == 1 ? 0 : static_cast<std::size_t>(static_cast<unsigned __int128>(i) * (m - 1) / (n - 1));
  }

  // s.cost[u] = d(outer o - t, inner q + t) for the k offsets t = s.picked[u].
  void picked(std::size_t o, std::size_t q, std::size_t k, TileScratch& s) const {
    const std::size_t r = outer() - 1 - o;
    for (std::size_t u = 0; u < k; ++u) {
      const std::size_t t = s.picked[u];
      s.lat1[u] = outer_lat_[r + t];
      s.lon1[u] = outer_lon_[r + t];
      s.lat2[u] = inner_lat_[q + t];
      s.lon2[u] = inner_lon_[q + t];
    }
    measure(std::span(s.lat1).first(k), std::span(s.lon1).first(k), std::span(s.lat2).first(k),
            std::span(s.lon2).first(k), std::span(s.cost).first(k));
  }

 private:
  void measure(std::span<const double> olat, std::span<const double> olon, std::span<const double> ilat,
               std::span<const double> ilon, std::span<double> out) const {
    if (transposed_)
      haversine_km_into(ilat, ilon, olat, olon, out);
    else
      haversine_km_into(olat, olon, ilat, ilon, out);
  }

  bool transposed_;
  std::span<const double> inner_lat_, inner_lon_;
  std::vector<double> outer_lat_, outer_lon_;  // reversed
  UnitVectors outer_units_, inner_units_;
};

// The squared chords of a cost matrix's pairs (after its
// add_unit_vectors()), served as its distances are.
class ChordCosts {
 public:
  explicit ChordCosts(const CostMatrix& cm) : cm_(cm) {}
  std::size_t outer() const { return cm_.outer(); }
  std::size_t inner() const { return cm_.inner(); }
  void diagonal(std::size_t o, std::size_t q, std::size_t k, double* out) const { cm_.chords(o, q, k, out); }
  std::vector<double> straight_path() const {
    std::vector<double> out(outer());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = cm_.chord(i, cm_.straight_column(i));
    return out;
  }
  void picked(std::size_t o, std::size_t q, std::size_t k, TileScratch& s) const {
    for (std::size_t u = 0; u < k; ++u) s.cost[u] = cm_.chord(o - s.picked[u], q + s.picked[u]);
  }

 private:
  const CostMatrix& cm_;
};

// Rows and columns of a tile; a table of at most kSerialCells interior cells
// is one tile on the calling thread.
constexpr std::size_t kTileSide = 256;
constexpr std::size_t kSerialCells = 1 << 16;

// The cells jlo .. jhi of one diagonal of a tile; cell jlo + t lies on row
// o - t and column q + t of the points.
struct DiagonalCells {
  std::size_t o, q, jlo, jhi;
};

// A diagonal step of the recurrences that need every cost:
// cur[j + 1] = cell(up, left, corner, cost) with up = up[j + 1],
// left = up[j], corner = corner[j].
template <class Cell>
struct EveryCost {
  Cell cell;
  template <class Matrix>
  void operator()(const Matrix& cm, const DiagonalCells& dg, const double* up_in, const double* corner_in,
                  double* cur_out, TileScratch& s) const {
    cm.diagonal(dg.o, dg.q, dg.jhi - dg.jlo + 1, s.cost.data() + dg.jlo);
    double* __restrict cur = cur_out;
    const double* __restrict up = up_in;
    const double* __restrict corner = corner_in;
    const double* __restrict cost = s.cost.data();
    for (std::size_t j = dg.jlo; j < dg.jhi + 1; ++j) cur[j + 1] = cell(up[j + 1], up[j], corner[j], cost[j]);
  }
};
template <class Cell>
EveryCost(Cell) -> EveryCost<Cell>;

// Fills the tile of rows r0 .. r0 + h - 1 and columns c0 .. c0 + w - 1 of
// the table (interior cells, r0 and c0 >= 1). top: the row above from
// column c0 - 1 (w + 1 values), replaced by the tile's bottom row from
// column c0 - 1; left: the column to its left (h values), replaced by the
// tile's right column. step fills the cells of one diagonal.
template <class Matrix, class Step>
void fill_tile(const Matrix& cm, std::size_t r0, std::size_t h, std::size_t c0, std::size_t w, double* top,
               double* left, const Step& step) {
  // Diagonal k holds the cells (i, j), i + j = k, of the tile at position
  // j + 1. Position 0 carries the left column's value of row k + 1 and
  // position k + 2 the top row's value of column k + 1, so that every cell
  // finds its neighbours at the same offsets: up at [j + 1] and left at [j]
  // of diagonal k - 1, corner at [j] of diagonal k - 2.
  std::vector<double> top_in(top, top + w + 1), left_in(left, left + h);
  std::vector<double> buf(3 * (w + 2));
  TileScratch scratch(w);
  double* cur = buf.data();
  double* prev1 = cur + (w + 2);
  double* prev2 = prev1 + (w + 2);
  prev1[0] = left_in[0];
  prev1[1] = top_in[1];
  prev2[0] = top_in[0];
  top[0] = left_in[h - 1];
  for (std::size_t k = 0; k + 1 < h + w; ++k) {
    const std::size_t jlo = k >= h ? k - h + 1 : 0, jhi = std::min(w - 1, k);
    step(cm, DiagonalCells{r0 + k - jlo - 1, c0 + jlo - 1, jlo, jhi}, prev1, prev2, cur, scratch);
    if (k + 1 < h) cur[0] = left_in[k + 1];
    if (k + 2 <= w) cur[k + 2] = top_in[k + 2];
    if (k + 1 >= h) top[k - (h - 1) + 1] = cur[k - (h - 1) + 1];  // bottom row
    if (k + 1 >= w) left[k - (w - 1)] = cur[w];                    // right column
    double* oldest = prev2;
    prev2 = prev1;
    prev1 = cur;
    cur = oldest;
  }
}

// Fills the table whose border is `border` except `origin` at (0, 0) and
// returns its last cell.
template <class Matrix, class Step>
double fill_table(const Matrix& cm, double border, double origin, const Step& step) {
  const std::size_t n = cm.outer(), m = cm.inner();
  const bool serial = n <= kSerialCells / m;
  const std::size_t th = serial ? n : kTileSide, tw = serial ? m : kTileSide;
  const std::size_t rows = ceil_div(n, th), cols = ceil_div(m, tw);
  // rows_above[c]: the row above the next tile of tile column c, from the
  // column before it; left_of[r]: the column left of the next tile of tile
  // row r. Only tile (r, c) reads or writes either piece while it runs.
  std::vector<double> rows_above(cols * (tw + 1), border), left_of(n, border);
  rows_above[0] = origin;
  auto tile = [&](std::size_t r, std::size_t c) {
    const std::size_t r0 = r * th, c0 = c * tw;
    fill_tile(cm, r0 + 1, std::min(th, n - r0), c0 + 1, std::min(tw, m - c0), rows_above.data() + c * (tw + 1),
              left_of.data() + r0, step);
  };
  if (serial)
    tile(0, 0);
  else
    parallel_wavefront(rows, cols, tile);
  return rows_above[(cols - 1) * (tw + 1) + (m - (cols - 1) * tw)];
}

// Sets every cell of the diagonal to rule.base and returns how many are open.
template <class Rule>
double base_cells(const Rule& rule, const DiagonalCells& dg, const double* up_in, const double* corner_in,
                  double* cur_out) {
  double* __restrict cur = cur_out;
  const double* __restrict up = up_in;
  const double* __restrict corner = corner_in;
  double open = 0.0;  // a double, so that the loop vectorises
  for (std::size_t j = dg.jlo; j < dg.jhi + 1; ++j) {
    const double base = rule.base(up[j + 1], up[j], corner[j]);
    cur[j + 1] = base;
    open += rule.open(base, corner[j]) ? 1.0 : 0.0;
  }
  return open;
}

// Measures the cells jlo + t of the diagonal, t in [first, end), for which
// pick(t) holds and finishes them (measuring the whole range in one batch
// when most are picked).
template <class Rule, class Matrix, class Pick>
void finish_picked(const Rule& rule, const Matrix& cm, const DiagonalCells& dg, const double* corner,
                   double* cur, TileScratch& s, std::size_t first, std::size_t end, Pick pick) {
  std::size_t n = 0;
  for (std::size_t t = first; t < end; ++t) {
    s.picked[n] = t;
    n += pick(t);
  }
  const bool whole = 3 * n > 2 * (end - first);
  if (whole)
    cm.diagonal(dg.o - first, dg.q + first, end - first, s.cost.data() + first);
  else
    cm.picked(dg.o, dg.q, n, s);
  for (std::size_t u = 0; u < n; ++u) {
    const std::size_t j = dg.jlo + s.picked[u];
    cur[j + 1] = rule.finish(cur[j + 1], corner[j], s.cost[whole ? s.picked[u] : u]);
  }
}

// A diagonal step for recurrences in which only some cells need their
// distance. rule.base(up, left, corner) is the part of a cell without its
// distance; a cell is "open" when rule.open(base, corner) holds, and then
// its value is rule.finish(base, corner, cost), else it is base (finish of
// a closed cell gives base too, or a value as good, so a diagonal where most
// cells are open is finished whole). Where few cells are open only those are
// measured.
template <class Rule>
struct SparseStep {
  Rule rule;
  template <class Matrix>
  void operator()(const Matrix& cm, const DiagonalCells& dg, const double* up, const double* corner_in,
                  double* cur_out, TileScratch& s) const {
    double* __restrict cur = cur_out;
    const double* __restrict corner = corner_in;
    const std::size_t jlo = dg.jlo, jhi = dg.jhi, k = jhi - jlo + 1;
    const double open = base_cells(rule, dg, up, corner, cur);
    if (open == 0.0) return;
    if (3.0 * open > 2.0 * static_cast<double>(k)) {
      cm.diagonal(dg.o, dg.q, k, s.cost.data() + jlo);
      const double* __restrict cost = s.cost.data();
      for (std::size_t j = jlo; j < jhi + 1; ++j) cur[j + 1] = rule.finish(cur[j + 1], corner[j], cost[j]);
      return;
    }
    finish_picked(rule, cm, dg, corner, cur, s, 0, k,
                  [&](std::size_t t) { return rule.open(cur[jlo + t + 1], corner[jlo + t]); });
  }
};

// LCSS: a count is never below a neighbour's nor more than one above the
// corner's, so a cell is the larger neighbour unless that equals the
// corner, and only then does its distance decide (corner + 1 on a match).
// Counts are held as doubles (exact far beyond any length that fits in
// memory), which vectorise.
struct LcssRule {
  double epsilon_km;
  double base(double up, double left, double) const { return left > up ? left : up; }
  bool open(double base, double corner) const { return base == corner; }
  double finish(double base, double corner, double cost) const {
    return base + (base == corner ? 1.0 : 0.0) * (cost <= epsilon_km ? 1.0 : 0.0);
  }
};

// LCSS with the match test on chords (see kChordMargin): an open cell
// whose squared chord is at or below `sure` matches, one above `unsure`
// does not, and only the open cells between are measured. Where more than
// a fifth of the cells of the diagonal before were open, a diagonal takes
// all its chords, bases and counts in one loop; elsewhere it finds its open
// cells first and takes only their chords (the choice never changes a value).
struct LcssChordStep {
  LcssRule rule;
  double sure, unsure;
  void operator()(const CostMatrix& cm, const DiagonalCells& dg, const double* up_in, const double* corner_in,
                  double* cur_out, TileScratch& s) const {
    double* __restrict cur = cur_out;
    const double* __restrict up = up_in;
    const double* __restrict corner = corner_in;
    const std::size_t jlo = dg.jlo, jhi = dg.jhi, k = jhi - jlo + 1;
    const double* __restrict chord = s.chord.data();
    if (s.dense) {
      cm.chords(dg.o, dg.q, k, s.chord.data() + jlo);
      double open = 0.0, unsettled = 0.0;
      for (std::size_t j = jlo; j < jhi + 1; ++j) {
        const double base = rule.base(up[j + 1], up[j], corner[j]);
        const double o = rule.open(base, corner[j]) ? 1.0 : 0.0;
        open += o;
        unsettled += o * (chord[j] > sure && chord[j] <= unsure ? 1.0 : 0.0);
        cur[j + 1] = base + o * (chord[j] <= sure ? 1.0 : 0.0);
      }
      s.dense = 5.0 * open > static_cast<double>(k);
      if (unsettled == 0.0) return;
      // A cell that matched surely is no longer open.
      finish_picked(rule, cm, dg, corner, cur, s, 0, k, [&](std::size_t t) {
        const std::size_t j = jlo + t;
        return cur[j + 1] == corner[j] && chord[j] > sure && chord[j] <= unsure;
      });
      return;
    }
    const double open = base_cells(rule, dg, up, corner, cur);
    s.dense = 5.0 * open > static_cast<double>(k);
    if (open == 0.0) return;
    std::size_t n = 0;
    for (std::size_t t = 0; t < k; ++t) {
      s.picked[n] = t;
      n += rule.open(cur[jlo + t + 1], corner[jlo + t]);
    }
    std::size_t unsettled = 0;
    for (std::size_t u = 0; u < n; ++u) {
      const std::size_t t = s.picked[u];
      const double c = cm.chord(dg.o - t, dg.q + t);
      cur[jlo + t + 1] += c <= sure ? 1.0 : 0.0;
      s.picked[unsettled] = t;
      unsettled += c > sure && c <= unsure;
    }
    cm.picked(dg.o, dg.q, unsettled, s);
    for (std::size_t u = 0; u < unsettled; ++u) {
      const std::size_t j = jlo + s.picked[u];
      cur[j + 1] = rule.finish(cur[j + 1], corner[j], s.cost[u]);
    }
  }
};

// DTW and Fréchet without NaN: a cell whose neighbours all exceed `bound`,
// the value of one whole path, exceeds it too whatever its distance, and so
// does every cell it leads to, so such cells keep their neighbours' minimum
// (a lower bound) unmeasured; every cell at or below the bound, the last
// one included, still gets its exact value.
struct DtwRule {
  double bound;
  double base(double up, double left, double corner) const {
    return min_of_number(min_of_number(up, left), corner);
  }
  bool open(double base, double) const { return base <= bound; }
  double finish(double base, double, double cost) const { return cost + base; }
};

struct FrechetRule {
  double bound;
  double base(double up, double left, double corner) const {
    return min_of_number(min_of_number(up, corner), left);
  }
  bool open(double base, double) const { return base <= bound; }
  double finish(double base, double, double cost) const { return max_of_number(base, cost); }
};

// Fréchet given f, the same distance over squared chords (as a chord): a
// path's largest distance sits on its largest chord up to near-ties (see
// kChordMargin), so a cell whose chord lies a margin below f costs nothing
// (every path crosses a cell at least as far), one a margin above closes
// (no path through it beats the chord-optimal one), and only the cells
// between are measured; the last cell gets the same exact value. `reach`
// bounds the distance from above (f and the margin turned into an arc), so
// cells whose neighbours all exceed it keep their neighbours' minimum
// unmeasured, as in FrechetRule, and a diagonal only looks at the chords
// from its first cell within reach to its last.
struct FrechetBandStep {
  double low, high;  // squared chords
  double reach;      // kilometres
  void operator()(const CostMatrix& cm, const DiagonalCells& dg, const double* up, const double* corner_in,
                  double* cur_out, TileScratch& s) const {
    double* __restrict cur = cur_out;
    const double* __restrict corner = corner_in;
    const std::size_t jlo = dg.jlo, jhi = dg.jhi;
    const FrechetRule rule{reach};
    if (base_cells(rule, dg, up, corner, cur) == 0.0) return;
    std::size_t a = jlo, b = jhi;
    while (!rule.open(cur[a + 1], 0.0)) ++a;
    while (!rule.open(cur[b + 1], 0.0)) --b;
    cm.chords(dg.o - (a - jlo), dg.q + (a - jlo), b - a + 1, s.chord.data() + a);
    const double* __restrict chord = s.chord.data();
    double band = 0.0;
    for (std::size_t j = a; j < b + 1; ++j) {
      cur[j + 1] = chord[j] > high ? kInf : cur[j + 1];
      band += chord[j] >= low && chord[j] <= high ? 1.0 : 0.0;
    }
    if (band == 0.0) return;
    finish_picked(rule, cm, dg, corner, cur, s, a - jlo, b - jlo + 1, [&](std::size_t t) {
      return chord[jlo + t] >= low && chord[jlo + t] <= high;
    });
  }
};

// The chord route costs a second pass over the table, which pays only where
// the plain pass would measure many cells: those whose neighbours lie
// within the bound of the straight path. A grid of kFrechetSamples^2 cells
// (or all of a small table) estimates their share from the cells' own
// chords; the route is taken from a tenth up. Either route gives the same
// value.
constexpr std::size_t kFrechetSamples = 32;

bool chords_pay(const CostMatrix& cm, double bound) {
  const std::size_t rows = std::min(cm.outer(), kFrechetSamples), cols = std::min(cm.inner(), kFrechetSamples);
  std::size_t within = 0;
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c)
      within += cm.chord(r * cm.outer() / rows, c * cm.inner() / cols) <= bound;
  return 10 * within >= rows * cols;
}

// The directed Hausdorff distance stops measuring a point as soon as one
// distance falls to the largest minimum found so far: the point can no
// longer raise the maximum, so the value is exactly the max of the minima.
// Points are first measured against a short window of Q around the match of
// the point before (trajectories advance together), which bounds each
// minimum from above; the points are then settled in order of decreasing
// bound until the bound falls to the maximum, each over Q in a shuffled
// order, where a small distance turns up early wherever Q passes close.
// Points of P per first-pass task; its first point is measured in full.
constexpr std::size_t kHausdorffRun = 256;
// Points of Q in a window, and how far a window may follow a closer edge.
constexpr std::size_t kHausdorffWindow = 16;
constexpr std::size_t kHausdorffWindowMoves = 4;
// Points of Q measured between two checks while settling a point.
constexpr std::size_t kHausdorffScanBlock = 64;
// Points of Q measured per call in a full pass.
constexpr std::size_t kHausdorffFullBlock = 512;
constexpr std::uint64_t kHausdorffShuffleSeed = 0x6A09E667F3BCC909ULL;

// The same random order applied to every column.
template <class... Column>
void shuffle_together(Column&... columns) {
  const std::size_t m = std::min({columns.size()...});
  rng::Xoshiro256pp stream(kHausdorffShuffleSeed);
  for (std::size_t i = m; i > 1; --i) {
    const std::size_t j = static_cast<std::size_t>(rng::index_draw(stream, i));
    (std::swap(columns[i - 1], columns[j]), ...);
  }
}

// Great-circle kilometres from the points of P to those of Q.
class GreatCircleFrom {
 public:
  GreatCircleFrom(std::span<const double> lat_p, std::span<const double> lon_p, std::span<const double> lat_q,
                  std::span<const double> lon_q)
      : lat_p_(lat_p), lon_p_(lon_p), lat_q_(lat_q), lon_q_(lon_q) {}
  // out[i] = d(p, Q[begin + i]) for i < out.size().
  void from(std::size_t p, std::size_t begin, std::span<double> out) const {
    haversine_from_point_into_km(lat_p_[p], lon_p_[p], lat_q_.subspan(begin, out.size()),
                                 lon_q_.subspan(begin, out.size()), out);
  }
  // The same over Q in shuffled order, after shuffle().
  void shuffle() {
    lat_s_.assign(lat_q_.begin(), lat_q_.end());
    lon_s_.assign(lon_q_.begin(), lon_q_.end());
    shuffle_together(lat_s_, lon_s_);
  }
  void from_shuffled(std::size_t p, std::size_t begin, std::span<double> out) const {
    haversine_from_point_into_km(lat_p_[p], lon_p_[p], std::span<const double>(lat_s_).subspan(begin, out.size()),
                                 std::span<const double>(lon_s_).subspan(begin, out.size()), out);
  }

 private:
  std::span<const double> lat_p_, lon_p_, lat_q_, lon_q_;
  std::vector<double> lat_s_, lon_s_;
};

struct Nearest {
  double km = kInf;    // smallest distance seen (NaN ignored)
  std::size_t at = 0;  // its position in Q, or the hint when none was seen
};

// Distances from point p to Q[begin, end) folded into `best`.
template <class Metric>
void fold_nearest(const Metric& metric, std::size_t p, std::size_t begin, std::size_t end, std::span<double> scratch,
                  Nearest& best) {
  for (std::size_t b = begin; b < end; b += scratch.size()) {
    const std::size_t k = std::min(scratch.size(), end - b);
    std::span<double> out = scratch.first(k);
    metric.from(p, b, out);
    for (std::size_t i = 0; i < k; ++i) {
      if (out[i] < best.km) best = {out[i], b + i};
    }
  }
}

// The directed pass from P (n points) to Q (m points) over `metric`. A
// point is done as soon as one of its distances is at or below `floor`;
// settled(p, minimum) reports every point measured to its exact minimum
// (and may raise the floor). From the first points of the runs on, the
// pass goes on only while proceed() holds; returns whether it finished.
template <class Metric, class Settled, class Proceed>
bool directed_pass(Metric& metric, std::size_t n, std::size_t m, double& floor, Settled settled, Proceed proceed) {
  // bound[p]: a minimum over part of Q (exact for the first point of a run).
  std::vector<double> bound(n);
  const std::size_t runs = ceil_div(n, kHausdorffRun);
  parallel_chunks(n, kHausdorffRun, [&](std::size_t, std::size_t b, std::size_t e) {
    double scratch_buf[kHausdorffFullBlock];
    std::span<double> scratch(scratch_buf, std::min(kHausdorffFullBlock, m));
    Nearest whole;
    fold_nearest(metric, b, 0, m, scratch, whole);
    bound[b] = whole.km;
    std::size_t hint = whole.at;
    const std::size_t w = std::min(m, kHausdorffWindow);
    for (std::size_t p = b + 1; p < e; ++p) {
      Nearest near{kInf, hint};
      std::size_t lo = std::min(hint - std::min(hint, w / 2), m - w);
      fold_nearest(metric, p, lo, lo + w, scratch, near);
      // Follow the sequence while the closest point sits on a window edge.
      for (std::size_t move = 0; move < kHausdorffWindowMoves; ++move) {
        std::size_t next = lo;
        if (near.at == lo && lo > 0) next = lo - std::min(lo, w / 2);
        else if (near.at == lo + w - 1 && lo + w < m) next = std::min(m - w, lo + w / 2);
        if (next == lo) break;
        // Only the positions the new window adds are measured.
        if (next < lo) fold_nearest(metric, p, next, lo, scratch, near);
        else fold_nearest(metric, p, lo + w, next + w, scratch, near);
        lo = next;
      }
      bound[p] = near.km;
      hint = near.at;
    }
  });
  // The exact minima of the runs' first points, then the rest by bound.
  for (std::size_t r = 0; r < runs; ++r) settled(r * kHausdorffRun, bound[r * kHausdorffRun]);
  if (!proceed()) return false;
  std::vector<std::size_t> open;
  for (std::size_t p = 0; p < n; ++p)
    if (p % kHausdorffRun != 0 && bound[p] > floor) open.push_back(p);
  if (open.empty()) return true;
  std::sort(open.begin(), open.end(), [&](std::size_t x, std::size_t y) {
    return bound[x] != bound[y] ? bound[x] > bound[y] : x < y;
  });
  metric.shuffle();
  double scratch[kHausdorffScanBlock];
  for (std::size_t p : open) {
    if (bound[p] <= floor) break;
    double best = kInf;
    for (std::size_t b = 0; b < m && !(best <= floor); b += kHausdorffScanBlock) {
      std::span<double> out(scratch, std::min(kHausdorffScanBlock, m - b));
      metric.from_shuffled(p, b, out);
      for (double v : out) best = min_num(best, v);
    }
    if (!(best <= floor)) {
      settled(p, best);
      if (!proceed()) return false;
    }
  }
  return true;
}

// The directed distance from P to Q, or `floor` when that is larger.
double directed_hausdorff_at_least(std::span<const double> lat_p, std::span<const double> lon_p,
                                   std::span<const double> lat_q, std::span<const double> lon_q, double floor) {
  const std::size_t n = std::min(lat_p.size(), lon_p.size());
  const std::size_t m = std::min(lat_q.size(), lon_q.size());
  double h = max_num(floor, 0.0);
  if (n == 0) return h;
  GreatCircleFrom metric(lat_p.first(n), lon_p.first(n), lat_q.first(m), lon_q.first(m));
  directed_pass(metric, n, m, h, [&](std::size_t, double km) { h = max_num(h, km); }, [] { return true; });
  return h;
}

// Squared chords from the unit vectors of P to those of Q.
class ChordFrom {
 public:
  ChordFrom(const UnitVectors& p, const UnitVectors& q) : p_(p), q_(q) {}
  void from(std::size_t p, std::size_t begin, std::span<double> out) const {
    p_.chords_from(p, q_, begin, out);
  }
  void shuffle() {
    shuffled_ = q_;
    shuffle_together(shuffled_.x, shuffled_.y, shuffled_.z);
  }
  void from_shuffled(std::size_t p, std::size_t begin, std::span<double> out) const {
    p_.chords_from(p, shuffled_, begin, out);
  }

 private:
  const UnitVectors& p_;
  const UnitVectors& q_;
  UnitVectors shuffled_;
};

// Points whose chord minima tie with the largest before the chord passes
// give way to the plain ones (points all alike far from a pole, say): chords
// cannot stop a tied point's scan early, exact distances can.
constexpr std::size_t kHausdorffChordTies = 64;

// The exact minimum of point p over the points of Q whose squared chords
// from it are at most `tie`, or any value at or below `floor` once one
// turns up.
double nearest_among_ties(const UnitVectors& p_units, const UnitVectors& q_units, std::size_t p, double tie,
                          double lat, double lon, std::span<const double> lat_q, std::span<const double> lon_q,
                          double floor) {
  double chords[kHausdorffScanBlock], ties_lat[kHausdorffScanBlock], ties_lon[kHausdorffScanBlock];
  double km[kHausdorffScanBlock];
  double best = kInf;
  for (std::size_t b = 0; b < q_units.size() && !(best <= floor); b += kHausdorffScanBlock) {
    const std::size_t k = std::min(kHausdorffScanBlock, q_units.size() - b);
    p_units.chords_from(p, q_units, b, std::span(chords, k));
    std::size_t n = 0;
    for (std::size_t i = 0; i < k; ++i) {
      ties_lat[n] = lat_q[b + i];
      ties_lon[n] = lon_q[b + i];
      n += chords[i] <= tie;
    }
    haversine_from_point_into_km(lat, lon, std::span(ties_lat, n), std::span(ties_lon, n), std::span(km, n));
    for (std::size_t i = 0; i < n; ++i) best = min_of_number(best, km[i]);
  }
  return best;
}

// The symmetric distance through chords: the two directed passes run on
// squared chords and drop a point once its chord minimum is a margin below
// the largest one; the points left (usually one) are measured exactly, in
// order of decreasing chord minimum, against the points of the other
// sequence whose chords tie with their minimum, each until it can no longer
// raise the largest exact minimum, which is the distance. No value when the
// chord maximum is too small to drop anything (near-identical sequences),
// where the plain passes are quick anyway.
std::optional<double> hausdorff_by_chords(std::span<const double> lat_a, std::span<const double> lon_a,
                                          std::span<const double> lat_b, std::span<const double> lon_b) {
  const UnitVectors a(lat_a, lon_a), b(lat_b, lon_b);
  struct Settled {
    bool from_b;
    std::size_t p;
    double squared;
  };
  std::vector<Settled> settled;
  double h2 = 0.0, floor = -1.0;
  bool from_b = false;
  std::size_t ties = 0;  // points settled since the maximum last rose clear of the ones before
  auto settle = [&](std::size_t p, double squared) {
    if (!(squared > floor)) return;
    settled.push_back({from_b, p, squared});
    ties = squared > squared_chord_above(std::sqrt(h2)) ? 0 : ties + 1;
    if (squared > h2) {
      h2 = squared;
      floor = squared_chord_below(std::sqrt(h2));
    }
  };
  auto clear = [&] { return std::sqrt(h2) >= 2.0 * kChordMargin && ties < kHausdorffChordTies; };
  ChordFrom ab(a, b), ba(b, a);
  if (!directed_pass(ab, a.size(), b.size(), floor, settle, clear)) return std::nullopt;
  from_b = true;
  if (!directed_pass(ba, b.size(), a.size(), floor, settle, clear)) return std::nullopt;
  std::erase_if(settled, [&](const Settled& s) { return !(s.squared > floor); });
  std::stable_sort(settled.begin(), settled.end(),
                   [](const Settled& x, const Settled& y) { return x.squared > y.squared; });
  double h = 0.0;
  for (const Settled& s : settled) {
    const double tie = squared_chord_above(std::sqrt(s.squared));
    const double best = s.from_b ? nearest_among_ties(b, a, s.p, tie, lat_b[s.p], lon_b[s.p], lat_a, lon_a, h)
                                 : nearest_among_ties(a, b, s.p, tie, lat_a[s.p], lon_a[s.p], lat_b, lon_b, h);
    h = max_of_number(h, best);
  }
  return h;
}

}  // namespace

Status validate_two_sequences(std::size_t lat_a, std::size_t lon_a, std::size_t lat_b, std::size_t lon_b) {
  if (lat_a != lon_a) return fail(msg::kSequenceALength);
  if (lat_b != lon_b) return fail(msg::kSequenceBLength);
  if (lat_a == 0 || lat_b == 0) return fail(msg::kEmptySequence);
  return {};
}

Result<double> dtw_distance_impl(std::span<const double> lat_a, std::span<const double> lon_a,
                                 std::span<const double> lat_b, std::span<const double> lon_b) {
  if (Status s = validate_columns(lat_a, lon_a, lat_b, lon_b); !s) return fail(s.error());
  const CostMatrix cm(lat_a, lon_a, lat_b, lon_b);
  if (all_finite(lat_a, lon_a, lat_b, lon_b)) {
    // The path's sum in the recurrence's order: no cell of it rounds below.
    double bound = 0.0;
    for (double cost : cm.straight_path()) bound = cost + bound;
    return fill_table(cm, kInf, 0.0, SparseStep<DtwRule>{{bound}});
  }
  return fill_table(cm, kInf, 0.0, EveryCost{[](double up, double left, double corner, double cost) {
                      return cost + min_num(min_num(up, left), corner);
                    }});
}

Result<double> lcss_similarity_impl(std::span<const double> lat_a, std::span<const double> lon_a,
                                    std::span<const double> lat_b, std::span<const double> lon_b, double epsilon_km) {
  if (Status s = validate_columns(lat_a, lon_a, lat_b, lon_b); !s) return fail(s.error());
  if (epsilon_km < 0.0) return fail(msg::kEpsilonKmNegative);
  CostMatrix cm(lat_a, lon_a, lat_b, lon_b);
  double count;
  if (std::isfinite(epsilon_km) && chords_apply(lat_a, lon_a, lat_b, lon_b)) {
    // The chord of an arc of epsilon (of a half circle at most).
    const double angle = epsilon_km / (kEarthRadiusM / 1000.0);
    const double chord = angle < std::numbers::pi ? 2.0 * std::sin(0.5 * angle) : 2.0;
    cm.add_unit_vectors();
    count = fill_table(cm, 0.0, 0.0,
                       LcssChordStep{{epsilon_km}, squared_chord_below(chord), squared_chord_above(chord)});
  } else {
    count = fill_table(cm, 0.0, 0.0, SparseStep<LcssRule>{{epsilon_km}});
  }
  return count / static_cast<double>(std::min(lat_a.size(), lat_b.size()));
}

// The first row and column take the larger of their one neighbour and the
// cost: a NaN border gives exactly that through the general cell, and so
// does an infinite one with 0 at the origin where no NaN can occur.
Result<double> frechet_distance_impl(std::span<const double> lat_a, std::span<const double> lon_a,
                                     std::span<const double> lat_b, std::span<const double> lon_b) {
  if (Status s = validate_columns(lat_a, lon_a, lat_b, lon_b); !s) return fail(s.error());
  CostMatrix cm(lat_a, lon_a, lat_b, lon_b);
  if (chords_apply(lat_a, lon_a, lat_b, lon_b)) {
    cm.add_unit_vectors();
    const ChordCosts chords(cm);
    double bound = 0.0;
    for (double cost : chords.straight_path()) bound = max_of_number(bound, cost);
    if (chords_pay(cm, bound)) {
      const double f = std::sqrt(fill_table(chords, kInf, 0.0, SparseStep<FrechetRule>{{bound}}));
      // No pair with a chord up to f + margin is farther than this arc.
      const double half = 0.5 * (f + kChordMargin);
      const double reach = half < 1.0 ? 2.0 * (kEarthRadiusM / 1000.0) * std::asin(half) : kInf;
      return fill_table(cm, kInf, 0.0, FrechetBandStep{squared_chord_below(f), squared_chord_above(f), reach});
    }
  }
  if (all_finite(lat_a, lon_a, lat_b, lon_b)) {
    double bound = 0.0;
    for (double cost : cm.straight_path()) bound = max_of_number(bound, cost);
    return fill_table(cm, kInf, 0.0, SparseStep<FrechetRule>{{bound}});
  }
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  return fill_table(cm, kNaN, kNaN, EveryCost{[](double up, double left, double corner, double cost) {
                      return max_num(min_num(min_num(up, corner), left), cost);
                    }});
}

double directed_hausdorff_km(std::span<const double> lat_p, std::span<const double> lon_p,
                             std::span<const double> lat_q, std::span<const double> lon_q) {
  return directed_hausdorff_at_least(lat_p, lon_p, lat_q, lon_q, 0.0);
}

// max(h(A, B), h(B, A)): the second pass only has to beat the first.
Result<double> hausdorff_distance_impl(std::span<const double> lat_a, std::span<const double> lon_a,
                                       std::span<const double> lat_b, std::span<const double> lon_b) {
  if (Status s = validate_columns(lat_a, lon_a, lat_b, lon_b); !s) return fail(s.error());
  if (chords_apply(lat_a, lon_a, lat_b, lon_b))
    if (const std::optional<double> h = hausdorff_by_chords(lat_a, lon_a, lat_b, lon_b)) return *h;
  const double ab = directed_hausdorff_km(lat_a, lon_a, lat_b, lon_b);
  return max_num(ab, directed_hausdorff_at_least(lat_b, lon_b, lat_a, lon_a, ab));
}

Result<double> trajectory_distance_impl(DistanceMethod method, std::span<const double> lat_a,
                                        std::span<const double> lon_a, std::span<const double> lat_b,
                                        std::span<const double> lon_b, double epsilon_km) {
  switch (method) {
    case DistanceMethod::Dtw: return dtw_distance_impl(lat_a, lon_a, lat_b, lon_b);
    case DistanceMethod::Lcss: return lcss_similarity_impl(lat_a, lon_a, lat_b, lon_b, epsilon_km);
    case DistanceMethod::Frechet: return frechet_distance_impl(lat_a, lon_a, lat_b, lon_b);
    case DistanceMethod::Hausdorff: return hausdorff_distance_impl(lat_a, lon_a, lat_b, lon_b);
  }
  internal_failure("unhandled distance method");
}

}  // namespace trakelo
