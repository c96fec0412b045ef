#include "measures/individual/waiting_times.h"

#include <cmath>

#include "layout/group_rows.h"
#include "layout/validate.h"
#include "measures/individual/messages.h"
#include "utils/flat_lists.h"
#include "utils/helpers.h"
#include "utils/huge_pages.h"
#include "utils/parallel.h"

namespace trakelo {

namespace {


Status check_indexed(std::span<const double> times, std::span<const std::size_t> indices,
                     std::span<const std::size_t> ends, std::span<const std::uint8_t> valid_rows) {
  if (Status s = validate_indexed_ends(times.size(), indices, ends); !s) return s;
  if (!valid_rows.empty() && valid_rows.size() != times.size()) return fail(msg::kTimeMaskLength);
  return Status::success();
}

// The waiting-time filter: valid in the mask (empty: every row), with a
// finite time; no coordinates are read. `all_valid` keeps every row.
struct TimedRow {
  std::span<const double> times;
  std::span<const std::uint8_t> mask;
  bool all_valid = false;
  bool operator()(std::size_t r) const {
    return all_valid || ((mask.empty() || mask[r] != 0) && std::isfinite(times[r]));
  }
  [[gnu::always_inline]] void prefetch(std::size_t r) const {
    __builtin_prefetch(times.data() + r);
    if (!mask.empty()) __builtin_prefetch(mask.data() + r);
  }
};

// Differences between consecutive kept rows of group g, passed to f.
template <class Rows, class F>
void each_difference(const Rows& rows, const TimedRow& keep, std::size_t g, F&& f) {
  bool have_previous = false;
  double previous = 0.0;
  for_each_kept_row(rows, keep, g, [&](std::size_t r) {
    const double v = keep.times[r];
    if (have_previous) f(v - previous);
    previous = v;
    have_previous = true;
  });
}

// Every row used: a group of m rows has max(m - 1, 0) differences, known
// from the layout, written straight into one buffer.
template <class Rows>
FlatGroupLists all_differences(const Rows& rows, std::span<const double> t) {
  FlatGroupLists out;
  size_then_fill(
      rows.groups(),
      [&](std::size_t g) -> std::size_t {
        const auto [b, e] = rows.positions(g);
        return e - b > 1 ? e - b - 1 : 0;
      },
      [&](std::size_t total) { size_columns(total, out.values); },
      [&](std::size_t g, std::size_t begin, std::size_t) {
        // The walk visits at most the m listed rows (it skips a row outside
        // the columns), so a group never writes past its slice.
        double* dest = out.values.data() + begin;
        each_difference(rows, TimedRow{t, {}, true}, g, [&](double d) { *dest++ = d; });
      })
      .bounds_into(out.starts, out.ends);
  return out;
}

// Some rows skipped: sizing a group would cost the same gather as its
// differences, so each group collects its own in one pass before they are
// joined.
template <class Rows>
FlatGroupLists usable_differences_only(const Rows& rows, const TimedRow& keep) {
  auto parts = parallel_map<std::vector<double>>(rows.groups(), [&](std::size_t g) {
    std::vector<double> v;
    each_difference(rows, keep, g, [&](double d) { v.push_back(d); });
    return v;
  });
  FlatGroupLists out;
  flatten_group_buffers(parts, [&](std::size_t total) { size_columns(total, out.values); },
                        [&](std::size_t k, std::size_t, std::size_t, double d) { out.values[k] = d; })
      .bounds_into(out.starts, out.ends);
  return out;
}

}  // namespace

Result<FlatGroupLists> waiting_times_impl(std::span<const double> times, std::span<const std::size_t> ends) {
  if (Status s = validate_ends(times.size(), ends); !s) return fail(s.error());
  return all_differences(PresortedRows{ends}, times);
}

Result<FlatGroupLists> waiting_times_indexed_impl(std::span<const double> times,
                                                   std::span<const std::size_t> indices,
                                                   std::span<const std::size_t> ends,
                                                   std::span<const std::uint8_t> valid_rows) {
  if (Status s = check_indexed(times, indices, ends, valid_rows); !s) return fail(s.error());
  const IndexedRows rows{indices, ends, times.size()};
  // Every listed row usable (the common case): one quick pass over the rows
  // checks it, and the sizes then follow from the layout alone.
  const bool all_usable =
      valid_rows.empty() && parallel_all_chunks(indices.size(), 16384, [&](std::size_t b, std::size_t e) {
        for (std::size_t p = b; p < e; ++p)
          if (const std::size_t r = indices[p]; r >= times.size() || !std::isfinite(times[r])) return false;
        return true;
      });
  if (all_usable) return all_differences(rows, times);
  return usable_differences_only(rows, TimedRow{times, valid_rows});
}

Result<std::vector<double>> waiting_times_flat(std::span<const double> times, std::span<const std::size_t> ends) {
  if (Status s = validate_ends(times.size(), ends); !s) return fail(s.error());
  std::vector<double> out;
  reserve_in_huge_pages(out, ends.empty() ? 0 : ends.back());
  std::size_t prev = 0;
  for (std::size_t e : ends) {
    for (std::size_t r = prev; r + 1 < e; ++r) out.push_back(times[r + 1] - times[r]);
    prev = e;
  }
  return out;
}

Result<std::vector<double>> waiting_times_indexed_flat(std::span<const double> times,
                                                       std::span<const std::size_t> indices,
                                                       std::span<const std::size_t> ends,
                                                       std::span<const std::uint8_t> valid_rows) {
  if (Status s = check_indexed(times, indices, ends, valid_rows); !s) return fail(s.error());
  const IndexedRows rows{indices, ends, times.size()};
  const TimedRow keep{times, valid_rows};
  std::vector<double> out;
  for (std::size_t g = 0; g < rows.groups(); ++g)
    each_difference(rows, keep, g, [&](double d) { out.push_back(d); });
  return out;
}

}  // namespace trakelo
