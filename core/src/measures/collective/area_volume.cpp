/*
 * Computes, per area and 10-minute slot of the UTC day, the number of distinct users present,
 * averaged over a typical week. A parallel pass turns each valid stay into a span of slot numbers
 * and checks it against the supported dates. Per-chunk counts are prefix-summed into offsets, so a
 * second parallel pass can write one 16-byte record per occupied slot without locking. The records
 * are sorted by area, day, slot and user, then walked once per area, and flush turns the weekday
 * sums into averages.
 */
#include "measures/collective/area_volume.h"

#include <oneapi/tbb/parallel_sort.h>

#include <array>
#include <chrono>
#include <limits>

#include "measures/collective/messages.h"
#include "utils/helpers.h"
#include "utils/memory_fit.h"
#include "utils/parallel.h"

namespace trakelo {

namespace {

constexpr std::int64_t kSlotUs = 600'000'000;
constexpr std::int64_t kSlotsPerDay = 144;
constexpr std::size_t kRowChunk = 1 << 13;

// Days from 1970-01-01 to a proleptic Gregorian date, for any year (the
// calendar types cover a narrower span than the supported range).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Example: 2000-03-01 gives y 2000, era 5, yoe 0, doy 0 and doe 0, so 5 * 146097 - 719468 =
  // 11017, the value asserted below; counting January and February in the previous year puts the
  // leap day at the end.
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11017);

// Supported dates: the years -262143 to 262142.
constexpr std::int64_t kFirstDay = days_from_civil(-262143, 1, 1);
constexpr std::int64_t kLastDay = days_from_civil(262142, 12, 31);

// c_encoding counts Sunday as 0, so day 0 (1970-01-01) yields 4; days reaching here are decoded
// from the 32-bit day key, so the cast loses nothing.
unsigned weekday_of(std::int64_t day) {
  return std::chrono::weekday(std::chrono::sys_days(std::chrono::days(static_cast<std::int32_t>(day)))).c_encoding();
}

struct Span {
  std::int64_t first, last;  // slot numbers (floor of microseconds / slot)
};

}  // namespace

Result<AreaVolumes> mean_area_volume_impl(std::span<const std::uint32_t> area_codes,
                                          std::span<const std::uint32_t> user_codes,
                                          std::span<const std::int64_t> starts_us,
                                          std::span<const std::int64_t> ends_us,
                                          std::span<const std::uint8_t> valid) {
  const std::size_t n = area_codes.size();
  if (user_codes.size() != n || starts_us.size() != n || ends_us.size() != n) return fail(msg::kAreaVolumeLengths);
  if (!valid.empty() && valid.size() != n) internal_failure("row mask of the area volume differs from the rows");

  // Each stay's slots, read once, checked against the date range before
  // anything is expanded; counts per fixed chunk of rows.
  std::vector<Span> spans(n);
  const std::size_t chunks = ceil_div(n, kRowChunk);
  std::vector<std::uint64_t> counts(chunks, 0);
  const bool in_range = parallel_all_chunks(n, kRowChunk, [&](std::size_t b, std::size_t e) {
    std::uint64_t count = 0;
    for (std::size_t i = b; i < e; ++i) {
      // {0, -1} marks a skipped row or a stay ending before it starts; the second pass writes no
      // records for any span with last < first.
      Span s{0, -1};
      if (valid.empty() || valid[i]) {
        s = {floor_div(starts_us[i], kSlotUs), floor_div(ends_us[i], kSlotUs)};
        if (s.last >= s.first) {
          const std::int64_t d0 = floor_div(s.first, kSlotsPerDay), d1 = floor_div(s.last, kSlotsPerDay);
          // Days rise with slots, so testing the first and last day covers the whole stay; one
          // failing chunk makes the call return kDateRange.
          if (d0 < kFirstDay || d1 > kLastDay) return false;
          // A stay from slot 10 to slot 12 adds 3 records.
          count += static_cast<std::uint64_t>(s.last - s.first) + 1;
        }
      }
      spans[i] = s;
    }
    counts[b / kRowChunk] = count;
    return true;
  });
  if (!in_range) return fail(msg::kDateRange);
  std::vector<std::uint64_t> offsets(chunks + 1, 0);
  for (std::size_t c = 0; c < chunks; ++c) {
    // A running total that would overflow is reported as std::bad_alloc, since that many records
    // could never be held.
    if (counts[c] > std::numeric_limits<std::uint64_t>::max() - offsets[c]) throw std::bad_alloc();
    offsets[c + 1] = offsets[c] + counts[c];
  }
  require_fits_in_memory(offsets[chunks], 16);

  // Record keys: (area, day) high, (slot of the day, user) low; the weekday
  // follows from the day.
  struct Rec {
    std::uint64_t hi, lo;
  };
  std::vector<Rec> recs(static_cast<std::size_t>(offsets[chunks]));
  parallel_chunks(n, kRowChunk, [&](std::size_t c, std::size_t b, std::size_t e) {
    // Each chunk writes from its own offset, which matches its count only because both passes cut
    // the rows by kRowChunk.
    std::size_t at = static_cast<std::size_t>(offsets[c]);
    for (std::size_t i = b; i < e; ++i) {
      const Span s = spans[i];
      if (s.last < s.first) continue;
      const std::uint64_t area = area_codes[i], user = user_codes[i];
      for (std::int64_t t = s.first; t <= s.last; ++t) {
        const std::int64_t day = floor_div(t, kSlotsPerDay);
        const std::uint64_t slot = static_cast<std::uint64_t>(t - day * kSlotsPerDay);
        // Flipping the day's sign bit makes signed days sort correctly as unsigned keys: day -1
        // becomes 0x7FFFFFFF and day 0 becomes 0x80000000.
        recs[at++] = {area << 32 | static_cast<std::uint32_t>(static_cast<std::int32_t>(day) ^ INT32_MIN), slot << 32 | user};
      }
    }
  });
  std::vector<Span>().swap(spans);
  oneapi::tbb::parallel_sort(recs.begin(), recs.end(),
                             [](const Rec& x, const Rec& y) { return x.hi < y.hi || (x.hi == y.hi && x.lo < y.lo); });

  // Per area: distinct users per (day, slot) summed per (weekday, slot), and
  // the days each weekday had anyone; then the weekday means averaged.
  AreaVolumes out;
  std::array<std::array<double, kSlotsPerDay>, 7> sums{};
  std::array<std::uint64_t, 7> dates{};
  auto flush = [&](std::uint32_t area) {
    for (std::size_t m = 0; m < kSlotsPerDay; ++m) {
      double total = 0;
      for (std::size_t w = 0; w < 7; ++w)
        if (dates[w] > 0) total += sums[w][m] / static_cast<double>(dates[w]);
      // Dividing by 7 counts a weekday with no days as zero: one Monday with 3 users in a slot
      // gives 3 / 1 / 7, about 0.43.
      const double volume = total / 7.0;
      if (volume > 0) {
        out.areas.push_back(area);
        out.minutes.push_back(static_cast<std::uint32_t>(m * 10));
        out.volumes.push_back(volume);
      }
    }
    for (auto& row : sums) row.fill(0.0);
    dates.fill(0);
  };
  for (std::size_t i = 0; i < recs.size();) {
    const std::uint32_t area = static_cast<std::uint32_t>(recs[i].hi >> 32);
    std::size_t a_end = i;
    while (a_end < recs.size() && recs[a_end].hi >> 32 == area) ++a_end;
    while (i < a_end) {
      const std::uint64_t day_key = recs[i].hi;
      const std::int64_t day = static_cast<std::int32_t>(static_cast<std::uint32_t>(day_key) ^ INT32_MIN);
      const unsigned w = weekday_of(day);
      // Runs once per distinct day of the area, so dates[w] counts the days of weekday w that have
      // at least one record.
      ++dates[w];
      while (i < a_end && recs[i].hi == day_key) {
        const std::uint64_t slot = recs[i].lo >> 32;
        double g = 0;
        std::size_t j = i;
        for (; j < a_end && recs[j].hi == day_key && recs[j].lo >> 32 == slot; ++j)
          if (j == i || recs[j].lo != recs[j - 1].lo) g += 1;
        sums[w][slot] += g;
        i = j;
      }
    }
    flush(area);
  }
  return out;
}

}  // namespace trakelo
