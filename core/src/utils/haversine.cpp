/*
 * Picks one compiled copy of the great-circle kernel for the running CPU and routes every batch
 * entry point through it, while single pairs go straight to the baseline copy. Each batch function
 * first checks that its input columns are at least as long as the output. It then hands the kernel
 * pointers and a scale: 1000 for metres, 1 for kilometres, or the caller's own.
 */
#include "utils/haversine.h"

#include "utils/parallel.h"
#include "utils/result.h"

// One copy of the kernel per instruction set, each in its own namespace
// (see haversine_kernel.cpp and CMakeLists.txt).
#define TRAKELO_DECLARE_HAVERSINE_KERNEL(isa)                                                                   \
  namespace trakelo::haversine_detail::isa {                                                                    \
  double one_km(double lat1, double lon1, double lat2, double lon2);                                           \
  void many(const double* lat1, const double* lon1, const double* lat2, const double* lon2, double* out,        \
            std::size_t n, double scale);                                                                       \
  }
TRAKELO_DECLARE_HAVERSINE_KERNEL(baseline)
#if TRAKELO_HAVERSINE_X86_COPIES
TRAKELO_DECLARE_HAVERSINE_KERNEL(avx2)
TRAKELO_DECLARE_HAVERSINE_KERNEL(avx512)
#endif

namespace trakelo {
namespace {

using ManyFn = void (*)(const double*, const double*, const double*, const double*, double*, std::size_t, double);

// Tries the widest instruction set first. The AVX-512 copy needs every listed feature, including
// AVX2, FMA and BMI2; the AVX2 copy needs those three; anything else falls back to the baseline
// copy, as do builds without the x86 copies.
ManyFn pick_kernel() {
#if TRAKELO_HAVERSINE_X86_COPIES
  // Fills the CPU feature data that the supports checks below read.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx2") &&
      __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi2"))
    return haversine_detail::avx512::many;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi2"))
    return haversine_detail::avx2::many;
#endif
  return haversine_detail::baseline::many;
}

// Chosen once, on first use.
ManyFn many_kernel() {
  // A function-local static is initialised once even under concurrent first calls, so detection
  // runs a single time.
  static const ManyFn chosen = pick_kernel();
  return chosen;
}

}  // namespace

// A single pair needs no vectors; every copy rounds alike, so the baseline
// one serves it without an indirect call.
double haversine_km(double lat1, double lon1, double lat2, double lon2) {
  return haversine_detail::baseline::one_km(lat1, lon1, lat2, lon2);
}

void haversine_m_batch(std::span<const double> lat1, std::span<const double> lon1, std::span<const double> lat2,
                       std::span<const double> lon2, std::span<double> out_m) {
  const std::size_t n = out_m.size();
  // Columns may be longer than the output; only their first n entries are read.
  if (lat1.size() < n || lon1.size() < n || lat2.size() < n || lon2.size() < n)
    internal_failure("batch coordinate columns are shorter than the output");
  const ManyFn many = many_kernel();
  // Each range [b, e) from the pool offsets every pointer by b; the 1000.0 scale turns kilometres
  // into metres.
  parallel_ranges(n, 16384, [&](std::size_t b, std::size_t e) {
    many(lat1.data() + b, lon1.data() + b, lat2.data() + b, lon2.data() + b, out_m.data() + b, e - b, 1000.0);
  });
}

void haversine_km_into(std::span<const double> lat1, std::span<const double> lon1, std::span<const double> lat2,
                       std::span<const double> lon2, std::span<double> out) {
  const std::size_t n = out.size();
  if (lat1.size() < n || lon1.size() < n || lat2.size() < n || lon2.size() < n)
    internal_failure("batch coordinate columns are shorter than the output");
  // Runs the whole column on the calling thread with scale 1.0.
  many_kernel()(lat1.data(), lon1.data(), lat2.data(), lon2.data(), out.data(), n, 1.0);
}

void haversine_from_point_into_km(double lat, double lon, std::span<const double> latitudes,
                                  std::span<const double> longitudes, std::span<double> out, double scale) {
  const std::size_t n = out.size();
  if (latitudes.size() < n || longitudes.size() < n) internal_failure("point columns are shorter than the output");
  // The kernel reads a first point per pair: a block of copies of the single
  // point on the stack serves every block of the columns.
  constexpr std::size_t kBlock = 1024;
  double lat1[kBlock], lon1[kBlock];
  // Only min(n, 1024) copies are written, and no kernel call reads more; for n = 2500 the calls
  // cover 1024, 1024 and 452 pairs from the same stack block.
  const std::size_t fill = n < kBlock ? n : kBlock;
  for (std::size_t i = 0; i < fill; ++i) {
    lat1[i] = lat;
    lon1[i] = lon;
  }
  const ManyFn many = many_kernel();
  for (std::size_t b = 0; b < n; b += kBlock) {
    const std::size_t m = n - b < kBlock ? n - b : kBlock;
    many(lat1, lon1, latitudes.data() + b, longitudes.data() + b, out.data() + b, m, scale);
  }
}

void adjacent_haversine_distances_into_km(std::span<const double> latitudes, std::span<const double> longitudes,
                                          std::size_t start, std::size_t end, std::span<double> out) {
  // No pairs: returns before any check, leaving out untouched.
  if (end < start + 2) return;
  if (end > latitudes.size() || end > longitudes.size()) internal_failure("row range outside coordinate columns");
  if (out.size() != end - start - 1) internal_failure("adjacent coordinate slices have matching lengths");
  const double* lat = latitudes.data() + start;
  const double* lon = longitudes.data() + start;
  // The second point of each pair is the same column shifted by one, so for start 3 and end 7 the
  // three values are rows 3-4, 4-5 and 5-6.
  many_kernel()(lat, lon, lat + 1, lon + 1, out.data(), out.size(), 1.0);
}

std::vector<double> adjacent_haversine_distances_km(std::span<const double> latitudes,
                                                    std::span<const double> longitudes, std::size_t start,
                                                    std::size_t end) {
  // Returns empty before allocating; otherwise the into version validates the range.
  if (end < start + 2) return {};
  std::vector<double> out(end - start - 1, 0.0);
  adjacent_haversine_distances_into_km(latitudes, longitudes, start, end, out);
  return out;
}

}  // namespace trakelo
