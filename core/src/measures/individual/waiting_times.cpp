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

// A row of the indexed layout whose time enters the differences: valid in
// the mask (when given) and finite.
struct UsableTime {
  std::span<const double> t;
  std::span<const std::uint8_t> valid_rows;
  bool operator()(std::size_t r) const {
    if (!valid_rows.empty() && !valid_rows[r]) return false;
    return std::isfinite(t[r]);
  }
};
struct AnyTime {
  bool operator()(std::size_t) const { return true; }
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
        double* dest = out.values.data() + begin;
        usable_differences(rows, g, t, AnyTime{}, [&](double d) { *dest++ = d; });
      })
      .bounds_into(out.starts, out.ends);
  return out;
}

// Some rows skipped: sizing a group would cost the same gather as its
// differences, so each group collects its own in one pass before they are
// joined.
template <class Rows>
FlatGroupLists usable_differences_only(const Rows& rows, std::span<const double> t, const UsableTime& usable) {
  auto parts = parallel_map<std::vector<double>>(rows.groups(), [&](std::size_t g) {
    std::vector<double> v;
    usable_differences(rows, g, t, usable, [&](double d) { v.push_back(d); });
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
  return all_differences(PresortedGroupRows{ends}, times);
}

Result<FlatGroupLists> waiting_times_indexed_impl(std::span<const double> times,
                                                   std::span<const std::size_t> indices,
                                                   std::span<const std::size_t> ends,
                                                   std::span<const std::uint8_t> valid_rows) {
  if (Status s = check_indexed(times, indices, ends, valid_rows); !s) return fail(s.error());
  const IndexedGroupRows rows{indices, ends, {times.data(), nullptr, nullptr}};
  // Every listed row usable (the common case): one quick pass over the rows
  // checks it, and the sizes then follow from the layout alone.
  const bool all_usable =
      valid_rows.empty() && parallel_all_chunks(indices.size(), 16384, [&](std::size_t b, std::size_t e) {
        for (std::size_t p = b; p < e; ++p)
          if (!std::isfinite(times[indices[p]])) return false;
        return true;
      });
  if (all_usable) return all_differences(rows, times);
  return usable_differences_only(rows, times, UsableTime{times, valid_rows});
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
  const UsableTime usable{times, valid_rows};
  std::vector<double> out;
  for (std::size_t g = 0; g < rows.groups(); ++g)
    usable_differences(rows, g, times, usable, [&](double d) { out.push_back(d); });
  return out;
}

}  // namespace trakelo
