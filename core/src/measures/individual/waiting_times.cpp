#include "measures/individual/waiting_times.h"

#include <cmath>

#include "utils/huge_pages.h"
#include "layout/location_groups.h"
#include "utils/helpers.h"
#include "utils/parallel.h"

namespace trakelo {

namespace {

constexpr const char* kMaskLength = "valid_rows and timestamps must have the same length";

Status check_indexed(std::span<const double> times, std::span<const std::size_t> indices,
                     std::span<const std::size_t> ends, std::span<const std::uint8_t> valid_rows) {
  if (Status s = validate_indexed_ends(times.size(), indices, ends); !s) return s;
  if (!valid_rows.empty() && valid_rows.size() != times.size()) return fail(kMaskLength);
  return Status::success();
}

// A row whose time enters the differences: with kFilter, valid in the mask
// (when given) and finite; without, every row.
template <bool kFilter>
struct UsableTime {
  std::span<const double> t;
  std::span<const std::uint8_t> valid_rows;
  bool operator()(std::size_t r) const {
    if constexpr (!kFilter) return true;
    if (!valid_rows.empty() && !valid_rows[r]) return false;
    return std::isfinite(t[r]);
  }
};

// Hands emit() the differences between consecutive usable rows of group g.
template <class Rows, class Usable, class Emit>
void usable_differences(const Rows& rows, std::size_t g, std::span<const double> t, const Usable& usable,
                        Emit&& emit) {
  bool have_previous = false;
  double previous = 0.0;
  for_each_group_row(rows, g, [&](std::size_t r) {
    if (!usable(r)) return;
    const double v = t[r];
    if (have_previous) emit(v - previous);
    previous = v;
    have_previous = true;
  });
}

// Differences between consecutive usable rows of each group, sized first
// (one value fewer than the group's usable rows) and written straight into
// one buffer.
template <bool kFilter, class Rows>
FlatGroupLists differences(const Rows& rows, std::span<const double> t, std::span<const std::uint8_t> valid_rows) {
  const UsableTime<kFilter> usable{t, valid_rows};
  FlatGroupLists out;
  const GroupSlices slices = size_then_fill(
      rows.groups(),
      [&](std::size_t g) -> std::size_t {
        const auto [b, e] = rows.positions(g);
        std::size_t m = e - b;
        if constexpr (kFilter) {
          m = 0;
          for_each_group_row(rows, g, [&](std::size_t r) { m += usable(r); });
        }
        return m > 0 ? m - 1 : 0;
      },
      [&](std::size_t total) { size_columns(total, out.values); },
      [&](std::size_t g, std::size_t begin, std::size_t) {
        double* dest = out.values.data() + begin;
        usable_differences(rows, g, t, usable, [&](double d) { *dest++ = d; });
      });
  slices.bounds_into(out.starts, out.ends);
  return out;
}

}  // namespace

Result<FlatGroupLists> waiting_times_impl(std::span<const double> times, std::span<const std::size_t> ends) {
  if (Status s = validate_ends(times.size(), ends); !s) return fail(s.error());
  return differences<false>(PresortedGroupRows{ends}, times, {});
}

Result<FlatGroupLists> waiting_times_indexed_impl(std::span<const double> times,
                                                   std::span<const std::size_t> indices,
                                                   std::span<const std::size_t> ends,
                                                   std::span<const std::uint8_t> valid_rows) {
  if (Status s = check_indexed(times, indices, ends, valid_rows); !s) return fail(s.error());
  return differences<true>(IndexedGroupRows{indices, ends, {times.data(), nullptr, nullptr}}, times, valid_rows);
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
  const IndexedGroupRows rows{indices, ends};
  const UsableTime<true> usable{times, valid_rows};
  std::vector<double> out;
  for (std::size_t g = 0; g < rows.groups(); ++g)
    usable_differences(rows, g, times, usable, [&](double d) { out.push_back(d); });
  return out;
}

}  // namespace trakelo
