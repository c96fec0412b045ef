/*
 * Builds a histogram of how many distinct locations each user visits per UTC day. The histogram
 * function scans the valid rows for the ranges of users, locations and days. It then sorts either
 * packed 64-bit keys or wider records, so that each (user, day) forms one run with its locations
 * in order. count_groups then tallies the runs by their number of distinct locations.
 */
#include "measures/collective/daily_locations.h"

#include <oneapi/tbb/parallel_sort.h>

#include <algorithm>
#include <limits>

#include "measures/collective/messages.h"
#include "utils/helpers.h"
#include "utils/parallel.h"
#include "utils/radix_sort.h"

namespace trakelo {

namespace {

constexpr std::int64_t kUsPerDay = 86'400'000'000;
constexpr std::size_t kRowChunk = 1 << 16;


// The sizes of the runs of equal groups in a sorted sequence of (group,
// location) keys, each run counting its distinct locations, into `hist`.
template <class Keys, class Group, class Loc>
void count_groups(const Keys& keys, Group group, Loc loc, std::vector<std::uint64_t>& hist) {
  for (std::size_t i = 0; i < keys.size();) {
    std::size_t j = i;
    std::uint64_t k = 0;
    for (; j < keys.size() && group(keys[j]) == group(keys[i]); ++j)
      if (j == i || loc(keys[j]) != loc(keys[j - 1])) ++k;
    if (hist.size() <= k) hist.resize(k + 1, 0);
    ++hist[k];
    i = j;
  }
}

}  // namespace

std::vector<std::int64_t> utc_days_from_us(std::span<const std::int64_t> timestamps_us) {
  std::vector<std::int64_t> out(timestamps_us.size());
  parallel_chunks(out.size(), kRowChunk, [&](std::size_t, std::size_t b, std::size_t e) {
    // Flooring instead of truncating keeps instants before the epoch on earlier days: -1 µs gives
    // day -1.
    for (std::size_t i = b; i < e; ++i) out[i] = floor_div(timestamps_us[i], kUsPerDay);
  });
  return out;
}

Result<DailyLocationHistogram> daily_unique_location_histogram_impl(std::span<const std::uint32_t> user_codes,
                                                                    std::span<const std::uint32_t> location_codes,
                                                                    std::span<const std::int64_t> days,
                                                                    std::span<const std::uint8_t> valid) {
  const std::size_t n = user_codes.size();
  if (location_codes.size() != n || days.size() != n) return fail(msg::kDailyLocationLengths);
  if (!valid.empty() && valid.size() != n) internal_failure("row mask of the daily histogram differs from the rows");

  // Key ranges of the valid rows: when (user, day, location) packs into 64
  // bits, one radix sort of plain keys; otherwise a sort of wider records.
  std::uint64_t users = 0, locs = 0;
  std::int64_t day_min = std::numeric_limits<std::int64_t>::max(), day_max = std::numeric_limits<std::int64_t>::min();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!valid.empty() && !valid[i]) continue;
    ++kept;
    users = std::max<std::uint64_t>(users, user_codes[i] + std::uint64_t{1});
    locs = std::max<std::uint64_t>(locs, location_codes[i] + std::uint64_t{1});
    day_min = std::min(day_min, days[i]);
    day_max = std::max(day_max, days[i]);
  }
  std::vector<std::uint64_t> hist;
  if (kept > 0) {
    // Widened to 128 bits because day_max - day_min can overflow int64 when the days reach both
    // extremes.
    const unsigned __int128 day_span = static_cast<unsigned __int128>(static_cast<__int128>(day_max) - day_min + 1);
    const unsigned __int128 space = day_span * users * locs;
    if (space <= std::numeric_limits<std::uint64_t>::max()) {
      const std::uint64_t dspan = static_cast<std::uint64_t>(day_span);
      std::vector<std::uint64_t> keys;
      keys.reserve(kept);
      // Clamped into the scanned ranges, so the packing holds whatever
      // the columns hold by now.
      for (std::size_t i = 0; i < n; ++i) {
        if (!valid.empty() && !valid[i]) continue;
        const std::uint64_t u = std::min<std::uint64_t>(user_codes[i], users - 1);
        const std::uint64_t l = std::min<std::uint64_t>(location_codes[i], locs - 1);
        const std::uint64_t d = static_cast<std::uint64_t>(std::clamp(days[i], day_min, day_max) - day_min);
        // Mixed-radix packing: with users 2, a day span of 3 and locs 5, user 1 at day offset 2
        // and location 4 packs to (1*3+2)*5+4 = 29. Then 29 / 5 = 5 names the (user, day) and 29 %
        // 5 = 4 the location; the largest key is space - 1.
        keys.push_back((u * dspan + d) * locs + l);
        // Stops once the first scan's count is reached, so the vector never grows past its
        // reservation.
        if (keys.size() == kept) break;
      }
      std::vector<std::uint64_t> scratch;
      radix_sort_u64(keys, scratch);
      count_groups(keys, [&](std::uint64_t k) { return k / locs; }, [&](std::uint64_t k) { return k % locs; }, hist);
    } else {
      struct Rec {
        std::uint32_t user;
        std::int64_t day;
        std::uint32_t loc;
      };
      std::vector<Rec> recs;
      recs.reserve(kept);
      for (std::size_t i = 0; i < n && recs.size() < kept; ++i)
        if (valid.empty() || valid[i]) recs.push_back({user_codes[i], days[i], location_codes[i]});
      oneapi::tbb::parallel_sort(recs.begin(), recs.end(), [](const Rec& x, const Rec& y) {
        return x.user < y.user || (x.user == y.user && (x.day < y.day || (x.day == y.day && x.loc < y.loc)));
      });
      count_groups(
          recs, [](const Rec& r) { return std::pair{r.user, r.day}; }, [](const Rec& r) { return r.loc; }, hist);
    }
  }
  DailyLocationHistogram out;
  // Starts at 1 because every run holds at least one location; skipping empty counts leaves counts
  // ascending and no frequency zero.
  for (std::size_t k = 1; k < hist.size(); ++k)
    if (hist[k] > 0) {
      out.counts.push_back(k);
      out.frequencies.push_back(hist[k]);
    }
  return out;
}

}  // namespace trakelo
