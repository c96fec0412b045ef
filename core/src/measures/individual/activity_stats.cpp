/*
 * Counts categorical activity codes in three ways: how often each code occurs, how often one code
 * follows another within groups, and each activity's percentage of the coverage in every
 * time-of-day bin. Every table is row-major: (from, to) for transitions and (activity, bin) for
 * the daily shares. Any code at or above n_activities fails the whole call, and no partial table
 * is returned. Table sizes are checked for multiplication overflow and for available memory before
 * anything is allocated.
 */
#include "measures/individual/activity_stats.h"

#include <algorithm>
#include <limits>

#include "layout/validate.h"
#include "measures/individual/messages.h"
#include "utils/helpers.h"
#include "utils/memory_fit.h"

namespace trakelo {

Result<std::vector<std::uint64_t>> activity_counts(std::span<const std::uint32_t> codes, std::size_t n_activities) {
  require_fits_in_memory(n_activities, sizeof(std::uint64_t));
  std::vector<std::uint64_t> counts(n_activities, 0);
  for (std::uint32_t c : codes) {
    if (c >= n_activities) return fail(msg::kActivityCodeOutOfRange);
    ++counts[c];
  }
  return counts;
}

Result<std::vector<std::uint64_t>> activity_transition_counts(std::span<const std::uint32_t> codes,
                                                              std::span<const std::size_t> indices,
                                                              std::span<const std::size_t> ends,
                                                              std::size_t n_activities) {
  if (Status s = validate_indexed_ends(codes.size(), indices, ends); !s) return fail(s.error());
  std::size_t cells = 0;
  if (!checked_mul(n_activities, n_activities, cells) || cells > std::vector<std::uint64_t>().max_size())
    return fail(msg::kActivitySizeOverflow);
  require_fits_in_memory(cells, sizeof(std::uint64_t));
  std::vector<std::uint64_t> counts(cells, 0);
  const std::size_t a = n_activities;
  for (std::size_t g = 0; g < ends.size(); ++g) {
    // The ends are cumulative: group g covers positions ends[g-1] up to ends[g] of indices, and
    // group 0 starts at 0.
    const std::size_t start = g == 0 ? 0 : ends[g - 1];
    const std::size_t end = ends[g];
    if (end - start < 2) continue;
    // Pairs follow indices order, not codes order. For example, with a = 3 a group whose codes run
    // 2, 0, 2 increments cell 6 (2 to 0) and cell 2 (0 to 2).
    for (std::size_t k = start; k + 1 < end; ++k) {
      const std::uint32_t from = codes[indices[k]];
      const std::uint32_t to = codes[indices[k + 1]];
      if (from >= a || to >= a) return fail(msg::kActivityCodeOutOfRange);
      ++counts[static_cast<std::size_t>(from) * a + to];
    }
  }
  return counts;
}

Result<std::vector<double>> daily_activity_percentages(std::span<const std::uint32_t> codes,
                                                       std::span<const std::int64_t> start_minutes,
                                                       std::span<const std::int64_t> end_minutes,
                                                       std::span<const std::uint8_t> valid_rows,
                                                       std::size_t n_activities, std::size_t bin_size_minutes) {
  const std::size_t n = codes.size();
  if (start_minutes.size() != n || end_minutes.size() != n || valid_rows.size() != n)
    return fail(msg::kActivityLengths);
  // The bin size must divide the 1440 minutes of a day; 15 gives 96 bins, and 7 fails.
  if (bin_size_minutes == 0 || 1440 % bin_size_minutes != 0)
    return fail(msg::kBinSize);
  const std::size_t bins = 1440 / bin_size_minutes;
  std::size_t cells = 0;
  if (!checked_mul(n_activities, bins, cells) || cells > std::vector<std::uint64_t>().max_size())
    return fail(msg::kActivitySizeOverflow);
  // The counts and the percentages are held together.
  require_fits_in_memory(cells, sizeof(std::uint64_t) + sizeof(double));
  std::vector<std::uint64_t> counts(cells, 0);
  const auto bin_size = static_cast<std::int64_t>(bin_size_minutes);
  for (std::size_t i = 0; i < n; ++i) {
    if (!valid_rows[i]) continue;
    const std::uint32_t code = codes[i];
    if (code >= n_activities) return fail(msg::kActivityCodeOutOfRange);
    // The start is clamped into the day, while the end is only floored at 0; an end past 1439 is
    // treated as 1439 when the last bin is chosen.
    const std::int64_t s = std::clamp<std::int64_t>(start_minutes[i], 0, 1439);
    const std::int64_t e = std::max<std::int64_t>(end_minutes[i], 0);
    const auto first = static_cast<std::size_t>(s / bin_size);
    const auto last = static_cast<std::size_t>(std::min<std::int64_t>(e, 1439) / bin_size);
    std::uint64_t* row = counts.data() + static_cast<std::size_t>(code) * bins;
    // An end before the start wraps past midnight. For example, with 60-minute bins, start 1380
    // and end 60 count bins 23, 0 and 1.
    if (e >= s) {
      // A bin counts once for each row that touches it, however many minutes of the bin the row
      // covers.
      for (std::size_t b = first; b <= last; ++b) ++row[b];
    } else {
      for (std::size_t b = first; b < bins; ++b) ++row[b];
      for (std::size_t b = 0; b <= last; ++b) ++row[b];
    }
  }
  // Bins that no valid row covers stay NaN; in every other bin the percentages across activities
  // sum to 100.
  std::vector<double> out(cells, std::numeric_limits<double>::quiet_NaN());
  for (std::size_t b = 0; b < bins; ++b) {
    std::uint64_t total = 0;
    for (std::size_t a = 0; a < n_activities; ++a) total += counts[a * bins + b];
    if (total == 0) continue;
    for (std::size_t a = 0; a < n_activities; ++a)
      out[a * bins + b] = (static_cast<double>(counts[a * bins + b]) / static_cast<double>(total)) * 100.0;
  }
  return out;
}

}  // namespace trakelo
