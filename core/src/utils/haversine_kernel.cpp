// The great-circle kernel, compiled once per instruction set (CMakeLists.txt
// builds this file with -DTRAKELO_HAVERSINE_ISA=<namespace> and that ISA's
// -march; every copy gets -ffp-contract=off and -fno-trapping-math). Only
// IEEE additions, multiplications, divisions, square roots and selects are
// used, so every copy and lane width rounds each step identically and a pair
// gives the same bits wherever it is computed. A fused multiply-add would
// break that, hence no contraction; the selects need non-trapping math to
// vectorise. Each copy lives in its own namespace: identical inline functions
// compiled with different -m flags would otherwise be merged by the linker.
//
// With dphi, dlambda the coordinate differences and phim the mean latitude:
//   a = sin^2(dphi/2) cos^2(dlambda/2) + cos^2(phim) sin^2(dlambda/2)
//   b = cos^2(dphi/2) cos^2(dlambda/2) + sin^2(phim) sin^2(dlambda/2) = 1 - a
// and the half central angle is asin(sqrt(a)) when a <= b, else
// pi/2 - asin(sqrt(b)); the arcsine only ever sees arguments up to sqrt(1/2),
// which also keeps nearly antipodal pairs accurate. The intermediate can no
// longer exceed 1, so the clamp of the plain formula holds by construction.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#ifndef TRAKELO_HAVERSINE_ISA
#error compile with -DTRAKELO_HAVERSINE_ISA set to a namespace name
#endif

namespace trakelo::haversine_detail::TRAKELO_HAVERSINE_ISA {
namespace {

constexpr double kDiameterKm = 2.0 * 6371008.8 / 1000.0;
constexpr double kInv90 = 1.0 / 90.0;
// Adding and subtracting 1.5 * 2^52 rounds to the nearest integer.
constexpr double kRoundShift = 6755399441055744.0;
// Below this many degrees the reduction by quarter turns is exact (k * 90 and
// x - k * 90 are representable); beyond it fmod reduces first, which is exact
// too but does not vectorise.
constexpr double kHugeDegrees = 35184372088832.0;  // 2^45
constexpr double kHalfPiHi = 1.5707963267948966;
constexpr double kHalfPiLo = 6.123233995736766e-17;

// Fitted by tools/fit_haversine_polys.py: sin(r)^2 = s + s s P(s), s = r^2,
// |r| <= pi/4; asin(t) = t + t y Q(y), y = t^2, t <= sin(pi/8).
constexpr double kSin2Poly[] = {
    -0.3333333333333333,   0.04444444444444442,   -0.0031746031746022205, 0.00014109347441443,
    -4.27555975223751e-06, 9.396807485697059e-08, -1.565614934602085e-09, 1.9947321843510658e-11,
};
// (pi / 180)^2 as a sum of two doubles.
constexpr double kSqDegToRadHi = 0.0003046174197867086;
constexpr double kSqDegToRadLo = -2.3763050842202423e-20;
constexpr double kAsinPoly[] = {
    0.16666666666666666,  0.0749999999999928,   0.044642857144819914, 0.030381944236455183,
    0.022372170361403255, 0.01735240947296351,  0.013971776546656867, 0.011465526094022774,
    0.010442101076906674, 0.005144609258487766, 0.015490515601026664,
};

template <std::size_t N>
inline double horner(const double (&c)[N], double x) {
  double p = c[N - 1];
  for (std::size_t i = N - 1; i-- > 0;) p = p * x + c[i];
  return p;
}

// sin^2 and cos^2 of hi + lo degrees (lo: the rounding error of hi). The
// reduction of hi to [-45, 45] degrees is exact, so adding lo afterwards keeps
// small reduced angles (points near a pole) accurate to their last bit. The
// square of the reduced angle is taken in degrees and converted with a
// two-part constant, which spares a rounding against converting first.
inline void sin_cos_squared(double hi, double lo, double& sin2, double& cos2) {
  const double shifted = hi * kInv90 + kRoundShift;
  const double k = shifted - kRoundShift;
  const double u = (hi - k * 90.0) + lo;
  const double q = u * u;
  const double s = q * kSqDegToRadHi;
  const double sq = s + (q * kSqDegToRadLo + s * (s * horner(kSin2Poly, s)));
  const double cq = 1.0 - sq;
  // k / 2 is whole exactly when k is even (a test on doubles, which even the
  // baseline copy vectorises).
  const double half_k = k * 0.5;
  const bool odd = ((half_k + kRoundShift) - kRoundShift) != half_k;
  sin2 = odd ? cq : sq;
  cos2 = odd ? sq : cq;
}

struct Angle {
  double hi, lo;
};

// x + y as a rounded sum and its exact error (no fused operations needed).
inline Angle two_sum(double x, double y) {
  const double s = x + y;
  const double v = s - x;
  return {s, (x - (s - v)) + (y - v)};
}

struct Angles {
  Angle half_dlat, half_dlon, mean_lat;
};

// Halves before differences and sums, so no finite input overflows.
inline Angles angles(double lat1, double lon1, double lat2, double lon2) {
  const double h1 = lat1 * 0.5, h2 = lat2 * 0.5;
  return {{h2 - h1, 0.0}, {lon2 * 0.5 - lon1 * 0.5, 0.0}, two_sum(h1, h2)};
}

// Kilometres from half the latitude difference, half the longitude
// difference and the mean latitude, all in degrees.
inline double distance_km(const Angles& g) {
  double sp, cp, sl, cl, sm, cm;
  sin_cos_squared(g.half_dlat.hi, g.half_dlat.lo, sp, cp);
  sin_cos_squared(g.half_dlon.hi, g.half_dlon.lo, sl, cl);
  sin_cos_squared(g.mean_lat.hi, g.mean_lat.lo, sm, cm);
  const double a = sp * cl + cm * sl;
  const double b = cp * cl + sm * sl;
  const bool near = a <= b;  // false for NaN, which then flows through b
  const double lo = near ? a : b;
  const double hi = near ? b : a;
  // One half-angle step: y = sin^2(asin(sqrt(lo)) / 2) = lo / (2 (1 + sqrt(1 - lo))).
  const double y = lo / (2.0 * (1.0 + std::sqrt(hi)));
  const double t = std::sqrt(y);
  const double quarter = t + t * (y * horner(kAsinPoly, y));
  const double h = quarter + quarter;
  const double c = near ? h : (kHalfPiHi - h) + kHalfPiLo;
  return c * kDiameterKm;
}

// fmod is exact, and sin^2 and cos^2 have a period of 180 degrees (the error
// term of a huge sum can be huge too).
inline Angle reduce_huge(Angle x) {
  return std::fabs(x.hi) > kHugeDegrees ? two_sum(std::fmod(x.hi, 180.0), std::fmod(x.lo, 180.0)) : x;
}

inline double magnitude(const Angles& g) {
  return std::fabs(g.half_dlat.hi) + std::fabs(g.half_dlon.hi) + std::fabs(g.mean_lat.hi);
}

inline double pair_km(double lat1, double lon1, double lat2, double lon2) {
  const Angles g = angles(lat1, lon1, lat2, lon2);
  return distance_km({reduce_huge(g.half_dlat), reduce_huge(g.half_dlon), reduce_huge(g.mean_lat)});
}

constexpr std::size_t kBlock = 512;

}  // namespace

double one_km(double lat1, double lon1, double lat2, double lon2) { return pair_km(lat1, lon1, lat2, lon2); }

void many(const double* lat1, const double* lon1, const double* lat2, const double* lon2, double* __restrict out,
          std::size_t n, double scale) {
  for (std::size_t b = 0; b < n; b += kBlock) {
    const std::size_t e = n - b < kBlock ? n : b + kBlock;
    std::uint64_t any_huge = 0;
    for (std::size_t i = b; i < e; ++i) {
      const Angles g = angles(lat1[i], lon1[i], lat2[i], lon2[i]);
      // A sum may flag a block needlessly (recomputing gives the same bits);
      // one compare and a select on doubles is what every copy vectorises.
      any_huge |= std::bit_cast<std::uint64_t>(magnitude(g) > kHugeDegrees ? 1.0 : 0.0);
      out[i] = distance_km(g) * scale;
    }
    if (any_huge == 0) continue;
    for (std::size_t i = b; i < e; ++i)
      if (magnitude(angles(lat1[i], lon1[i], lat2[i], lon2[i])) > kHugeDegrees)
        out[i] = pair_km(lat1[i], lon1[i], lat2[i], lon2[i]) * scale;
  }
}

}  // namespace trakelo::haversine_detail::TRAKELO_HAVERSINE_ISA
