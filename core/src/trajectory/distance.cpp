#include "trajectory/distance.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "trajectory/messages.h"
#include "utils/haversine.h"
#include "utils/parallel.h"

namespace trakelo {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The dynamic programmes walk the longer sequence in the outer loop and keep
// two rows over the shorter one, so memory stays linear in the shorter
// length. Every recurrence below is symmetric in its two neighbours, so the
// transposed walk gives the same values; the cost keeps A's point first.
class CostRows {
 public:
  CostRows(std::span<const double> lat_a, std::span<const double> lon_a, std::span<const double> lat_b,
           std::span<const double> lon_b)
      : transposed_(lat_b.size() > lat_a.size()),
        outer_lat_(transposed_ ? lat_b : lat_a),
        outer_lon_(transposed_ ? lon_b : lon_a),
        inner_lat_(transposed_ ? lat_a : lat_b),
        inner_lon_(transposed_ ? lon_a : lon_b),
        bcast_lat_(inner_lat_.size()),
        bcast_lon_(inner_lat_.size()),
        cost_(inner_lat_.size()) {}

  std::size_t outer() const { return outer_lat_.size(); }
  std::size_t inner() const { return inner_lat_.size(); }

  // Distances between outer point o and every inner point.
  std::span<const double> row(std::size_t o) {
    std::fill(bcast_lat_.begin(), bcast_lat_.end(), outer_lat_[o]);
    std::fill(bcast_lon_.begin(), bcast_lon_.end(), outer_lon_[o]);
    if (transposed_)
      haversine_km_into(inner_lat_, inner_lon_, bcast_lat_, bcast_lon_, cost_);
    else
      haversine_km_into(bcast_lat_, bcast_lon_, inner_lat_, inner_lon_, cost_);
    return cost_;
  }

 private:
  bool transposed_;
  std::span<const double> outer_lat_, outer_lon_, inner_lat_, inner_lon_;
  std::vector<double> bcast_lat_, bcast_lon_, cost_;
};

// IEEE minNum / maxNum (a NaN operand yields the other), written as a
// compare and select so that the loops stay free of library calls.
inline double min_num(double a, double b) { return (b < a || a != a) ? b : a; }
inline double max_num(double a, double b) { return (b > a || a != a) ? b : a; }

Status validate_columns(std::span<const double> lat_a, std::span<const double> lon_a, std::span<const double> lat_b,
                        std::span<const double> lon_b) {
  return validate_two_sequences(lat_a.size(), lon_a.size(), lat_b.size(), lon_b.size());
}

// Points of one directed pass handed to a task at a time: enough distance
// evaluations to outweigh the task's cost.
constexpr std::size_t kHausdorffPairsPerChunk = 1 << 15;
// Inner points measured per vector call.
constexpr std::size_t kHausdorffBlock = 512;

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
  CostRows rows(lat_a, lon_a, lat_b, lon_b);
  const std::size_t m = rows.inner();
  std::vector<double> prev(m + 1, kInf), cur(m + 1, kInf);
  prev[0] = 0.0;
  for (std::size_t i = 0; i < rows.outer(); ++i) {
    std::span<const double> d = rows.row(i);
    cur[0] = kInf;
    for (std::size_t j = 1; j <= m; ++j) cur[j] = d[j - 1] + min_num(min_num(prev[j], cur[j - 1]), prev[j - 1]);
    std::swap(prev, cur);
  }
  return prev[m];
}

Result<double> lcss_similarity_impl(std::span<const double> lat_a, std::span<const double> lon_a,
                                    std::span<const double> lat_b, std::span<const double> lon_b, double epsilon_km) {
  if (Status s = validate_columns(lat_a, lon_a, lat_b, lon_b); !s) return fail(s.error());
  if (epsilon_km < 0.0) return fail(msg::kEpsilonKmNegative);
  CostRows rows(lat_a, lon_a, lat_b, lon_b);
  const std::size_t m = rows.inner();
  std::vector<std::size_t> prev(m + 1, 0), cur(m + 1, 0);
  for (std::size_t i = 0; i < rows.outer(); ++i) {
    std::span<const double> d = rows.row(i);
    for (std::size_t j = 1; j <= m; ++j)
      cur[j] = d[j - 1] <= epsilon_km ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
    std::swap(prev, cur);
  }
  return static_cast<double>(prev[m]) / static_cast<double>(std::min(lat_a.size(), lat_b.size()));
}

Result<double> frechet_distance_impl(std::span<const double> lat_a, std::span<const double> lon_a,
                                     std::span<const double> lat_b, std::span<const double> lon_b) {
  if (Status s = validate_columns(lat_a, lon_a, lat_b, lon_b); !s) return fail(s.error());
  CostRows rows(lat_a, lon_a, lat_b, lon_b);
  const std::size_t m = rows.inner();
  std::vector<double> prev(m), cur(m);
  {
    std::span<const double> d = rows.row(0);
    prev[0] = d[0];
    for (std::size_t j = 1; j < m; ++j) prev[j] = max_num(prev[j - 1], d[j]);
  }
  for (std::size_t i = 1; i < rows.outer(); ++i) {
    std::span<const double> d = rows.row(i);
    cur[0] = max_num(prev[0], d[0]);
    for (std::size_t j = 1; j < m; ++j)
      cur[j] = max_num(min_num(min_num(prev[j], prev[j - 1]), cur[j - 1]), d[j]);
    std::swap(prev, cur);
  }
  return prev[m - 1];
}

double directed_hausdorff_km(std::span<const double> lat_p, std::span<const double> lon_p,
                             std::span<const double> lat_q, std::span<const double> lon_q) {
  const std::size_t n = std::min(lat_p.size(), lon_p.size());
  const std::size_t m = std::min(lat_q.size(), lon_q.size());
  if (n == 0) return 0.0;
  const std::size_t chunk = std::max<std::size_t>(1, kHausdorffPairsPerChunk / std::max<std::size_t>(m, 1));
  std::vector<double> chunk_max(ceil_div(n, chunk), 0.0);
  parallel_chunks(n, chunk, [&](std::size_t c, std::size_t b, std::size_t e) {
    const std::size_t block = std::min(m, kHausdorffBlock);
    std::vector<double> bl(block), bn(block), d(block);
    double worst = 0.0;
    for (std::size_t p = b; p < e; ++p) {
      std::fill(bl.begin(), bl.end(), lat_p[p]);
      std::fill(bn.begin(), bn.end(), lon_p[p]);
      double best = kInf;
      for (std::size_t q = 0; q < m; q += block) {
        const std::size_t k = std::min(block, m - q);
        std::span<double> out(d.data(), k);
        haversine_km_into(std::span(bl).first(k), std::span(bn).first(k), lat_q.subspan(q, k), lon_q.subspan(q, k),
                          out);
        for (double v : out) best = min_num(best, v);
      }
      worst = max_num(worst, best);
    }
    chunk_max[c] = worst;
  });
  double h = 0.0;
  for (double v : chunk_max) h = max_num(h, v);
  return h;
}

Result<double> hausdorff_distance_impl(std::span<const double> lat_a, std::span<const double> lon_a,
                                       std::span<const double> lat_b, std::span<const double> lon_b) {
  if (Status s = validate_columns(lat_a, lon_a, lat_b, lon_b); !s) return fail(s.error());
  const double ab = directed_hausdorff_km(lat_a, lon_a, lat_b, lon_b);
  const double ba = directed_hausdorff_km(lat_b, lon_b, lat_a, lon_a);
  return max_num(ab, ba);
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
