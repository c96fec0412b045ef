/*
 * Builds the radiation model's entry list and turns it into positive values or sampled trips. For
 * each active origin, the distances to every other location are sorted nearest first by a stable
 * radix sort. Each destination's probability depends on the relevance of the destinations before
 * it, and each origin fills its own fixed slice of the list in parallel. The sampler walks the
 * list in runs of equal origin, normalises each run into a cumulative table, and draws one unit
 * value per trip from a single seeded stream.
 */
#include "models/radiation.h"

#include <algorithm>
#include <array>
#include <utility>
#include <cmath>
#include <new>

#include "models/messages.h"
#include "utils/haversine.h"
#include "utils/helpers.h"
#include "utils/memory_fit.h"
#include "utils/parallel.h"
#include "utils/random.h"

namespace trakelo {
namespace {

constexpr std::uint64_t kMaxRadiationLocations = std::uint64_t{1} << 32;
// Outflows at or above this cannot be truncated to a 64-bit trip count.
constexpr double kTwoTo64 = 18446744073709551616.0;

struct Candidate {
  std::uint64_t key;  // distance as an ordered key (NaN last)
  std::uint32_t index;
};

// Stable least-significant-digit radix sort by key (8-bit digits, digits
// shared by every key skipped): candidates of equal distance keep their
// ascending index order.
void radix_sort(std::vector<Candidate>& a, std::vector<Candidate>& scratch) {
  const std::size_t m = a.size();
  if (m < 2) return;
  // One pass over the keys fills the histograms of all eight digits at once.
  std::array<std::array<std::uint32_t, 256>, 8> counts{};
  for (const Candidate& c : a)
    for (int d = 0; d < 8; ++d) ++counts[d][(c.key >> (8 * d)) & 255];
  scratch.resize(m);
  for (int d = 0; d < 8; ++d) {
    auto& count = counts[d];
    // When the bucket of the first key's digit holds all m candidates, every key shares this digit
    // and the pass would move nothing.
    if (count[(a[0].key >> (8 * d)) & 255] == m) continue;
    std::uint32_t sum = 0;
    // Turns the counts into exclusive starting offsets: counts 2, 0, 3 become 0, 2, 2.
    for (auto& c : count) sum += std::exchange(c, sum);
    // Scattering in input order keeps equal digits in their previous order, which makes each pass,
    // and so the whole sort, stable.
    for (const Candidate& c : a) scratch[count[(c.key >> (8 * d)) & 255]++] = c;
    a.swap(scratch);
  }
}

// The probabilities of one active origin into its slot of the entry list.
void origin_entries(std::size_t i, std::span<const double> latitudes, std::span<const double> longitudes,
                    std::span<const double> relevances, double total, std::vector<double>& distances,
                    std::vector<Candidate>& order, std::vector<Candidate>& scratch, std::uint32_t* destinations,
                    double* probabilities) {
  const std::size_t n = relevances.size();
  haversine_from_point_into_km(latitudes[i], longitudes[i], latitudes, longitudes, distances);
  order.clear();
  for (std::size_t j = 0; j < n; ++j)
    if (j != i) order.push_back({total_order_key(distances[j] + 0.0), static_cast<std::uint32_t>(j)});
  radix_sort(order, scratch);
  const double m = relevances[i];
  // The finite-size correction: an origin relevance of 2 out of a total of 6 gives q = 1 / (1 -
  // 1/3) = 1.5.
  const double q = 1.0 / (1.0 - m / total);
  double s = 0.0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::uint32_t j = order[k].index;
    const double r = relevances[j];
    destinations[k] = j;
    // s is the relevance of the destinations already passed. With origin 2, total 6 and
    // destinations of relevance 1 then 3, the values are 1.5*2*1/(2*3) = 0.5, then 1.5*2*3/(3*6) =
    // 0.5, summing to 1.
    probabilities[k] = (q * (m * r)) / ((m + s) * ((m + s) + r));
    s += r;
  }
}

}  // namespace

Result<RadiationEntries> model_radiation_probabilities_impl(std::span<const double> latitudes,
                                                            std::span<const double> longitudes,
                                                            std::span<const double> relevances,
                                                            std::span<const double> tot_outflows) {
  const std::size_t n = longitudes.size();
  if (relevances.size() != n) return fail(msg::same_length_as_coordinates("relevances"));
  if (tot_outflows.size() != n) return fail(msg::same_length_as_coordinates("tot_outflows"));
  if (latitudes.size() != n) return fail(msg::same_length_as_coordinates("latitudes"));
  RadiationEntries out;
  // Each active origin's entries start at (its rank among active origins) * (n - 1).
  std::vector<std::size_t> active;
  for (std::size_t i = 0; i < n; ++i)
    if (!(relevances[i] <= 0.0)) active.push_back(i);
  // With no active origin or no second location the list is empty; this return comes before the
  // size check.
  if (active.empty() || n < 2) return out;
  if (n > kMaxRadiationLocations) return fail(msg::kTooManyRadiationLocations);
  std::size_t count = 0;
  // An entry count that overflows size_t is reported like a failed allocation.
  if (!checked_mul(active.size(), n - 1, count)) throw std::bad_alloc();
  require_fits_in_memory(count, 2 * sizeof(std::uint32_t) + sizeof(double));
  // Every relevance, inactive ones included, goes into the total; -0.0 is the identity of floating
  // addition.
  double total = -0.0;
  for (double r : relevances) total += r;
  out.origins = uninit_vector<std::uint32_t>(count);
  out.destinations = uninit_vector<std::uint32_t>(count);
  out.probabilities = uninit_vector<double>(count);
  // Each range keeps its own distance and sort buffers and writes only its origins' slices, so the
  // list does not depend on threads.
  parallel_ranges(active.size(), 1, [&](std::size_t b, std::size_t e) {
    std::vector<double> distances(n);
    std::vector<Candidate> order, scratch;
    order.reserve(n - 1);
    for (std::size_t a = b; a < e; ++a) {
      const std::size_t at = a * (n - 1);
      std::fill_n(out.origins.begin() + at, n - 1, static_cast<std::uint32_t>(active[a]));
      origin_entries(active[a], latitudes, longitudes, relevances, total, distances, order, scratch,
                     out.destinations.data() + at, out.probabilities.data() + at);
    }
  });
  return out;
}

PositiveEntries<std::uint32_t> radiation_values(const RadiationEntries& entries,
                                                std::span<const double> tot_outflows, bool flows) {
  const auto& p = entries.probabilities;
  return keep_positive<std::uint32_t>(
      p.size(),
      [&](std::size_t k) { return flows ? std::round(tot_outflows[entries.origins[k]] * p[k]) : p[k]; },
      [&](std::size_t k) { return entries.origins[k]; }, [&](std::size_t k) { return entries.destinations[k]; });
}

Result<std::vector<std::uint64_t>> model_radiation_sample_flows_impl(const RadiationEntries& entries,
                                                                     std::span<const double> tot_outflows,
                                                                     std::uint64_t seed) {
  // +infinity is refused here; NaN fails the comparison, passes, and yields 0 trips below.
  for (double t : tot_outflows)
    if (t >= kTwoTo64) return fail(msg::kOutflowNotFinite);
  const std::size_t count = entries.probabilities.size();
  std::vector<std::uint64_t> trips(count, 0);
  rng::Xoshiro256pp stream(seed);
  std::vector<double> table;
  for (std::size_t b = 0; b < count;) {
    const std::uint32_t origin = entries.origins[b];
    if (origin >= tot_outflows.size()) internal_failure("radiation entry outside the outflow column");
    std::size_t e = b;
    while (e < count && entries.origins[e] == origin) ++e;
    const std::span<const double> p(entries.probabilities.data() + b, e - b);
    const std::size_t group = b;
    b = e;
    double sum = -0.0;
    for (double x : p) sum += x;
    // A run whose sum is zero, negative, infinite or NaN gets no trips and takes nothing from the
    // stream.
    if (!(sum > 0.0) || !std::isfinite(sum)) continue;
    table.clear();
    double total = p[0] / sum;
    // A negative or NaN normalised weight stops the whole sampling with an error.
    if (!(total >= 0.0)) return fail(msg::kInvalidWeight);
    for (std::size_t k = 1; k < p.size(); ++k) {
      const double w = p[k] / sum;
      if (!(w >= 0.0)) return fail(msg::kInvalidWeight);
      // table[k - 1] is the cumulative weight before entry k, so weights 0.2, 0.3 and 0.5 give
      // table {0.2, 0.5}.
      table.push_back(total);
      total += w;
    }
    // The largest unit draw times the scale stays below the total.
    double scale = total;
    while (scale * (1.0 - 0x1.0p-52) >= total) scale = std::nextafter(scale, -INFINITY);
    const double outflow = tot_outflows[origin];
    // Truncated toward zero, so 2.9 gives 2 trips; zero, negative and NaN outflows give none.
    const std::uint64_t t = outflow > 0.0 ? static_cast<std::uint64_t>(outflow) : 0;
    for (std::uint64_t trip = 0; trip < t; ++trip) {
      const double u = rng::unit_draw(stream) * scale;
      // upper_bound counts the bounds at or below u. With table {0.2, 0.5}, u = 0.35 picks entry 1
      // and u = 0.7 picks entry 2. An entry of zero weight has an empty interval and is never
      // picked.
      const std::size_t k = static_cast<std::size_t>(std::upper_bound(table.begin(), table.end(), u) - table.begin());
      ++trips[group + k];
    }
  }
  return trips;
}

PositiveEntries<std::uint32_t> sampled_radiation_flows(const RadiationEntries& entries,
                                                       std::span<const std::uint64_t> counts) {
  return keep_positive<std::uint32_t>(
      counts.size(), [&](std::size_t k) { return static_cast<double>(counts[k]); },
      [&](std::size_t k) { return entries.origins[k]; }, [&](std::size_t k) { return entries.destinations[k]; });
}

}  // namespace trakelo
