#include "measures/individual/waiting_times.h"

#include <cmath>
#include <new>

#include "layout/validate.h"
#include "utils/huge_pages.h"
#include "layout/group_rows.h"
#include "measures/individual/messages.h"
#include "utils/helpers.h"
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

// Differences between consecutive usable rows of group g, appended to `out`.
template <class Rows>
void append_usable_differences(const Rows& rows, std::size_t g, std::span<const double> t,
                               std::span<const std::uint8_t> valid_rows, std::vector<double>& out) {
  each_difference(rows, TimedRow{t, valid_rows}, g, [&](double d) { out.push_back(d); });
}

// Writes the differences of consecutive rows of group g (every row used)
// into the group's slice of `values`.
template <class Rows>
void write_all_differences(const Rows& rows, std::size_t g, std::span<const double> t, std::uint64_t start,
                           double* values) {
  double* out = values + start;
  each_difference(rows, TimedRow{t, {}, true}, g, [&](double d) { *out++ = d; });
}

template <class Rows>
FlatGroupLists direct(const Rows& rows, std::span<const double> t) {
  ValueOffsets off = value_offsets_from_ends(rows.ends);
  FlatGroupLists out;
  const std::size_t total = off.ends.empty() ? 0 : off.ends.back();
  reserve_in_huge_pages(out.values, total);
  out.values.assign(total, 0.0);
  double* values = out.values.data();
  parallel_each(rows.groups(), [&](std::size_t g) { write_all_differences(rows, g, t, off.starts[g], values); });
  out.starts = std::move(off.starts);
  out.ends = std::move(off.ends);
  return out;
}

}  // namespace

ValueOffsets value_offsets_from_ends(std::span<const std::size_t> ends) {
  ValueOffsets out;
  out.starts.resize(ends.size());
  out.ends.resize(ends.size());
  std::uint64_t total = 0;
  std::size_t prev = 0;
  for (std::size_t g = 0; g < ends.size(); ++g) {
    const std::size_t m = ends[g] > prev ? ends[g] - prev : 0;
    out.starts[g] = total;
    total += m > 0 ? m - 1 : 0;
    out.ends[g] = total;
    prev = ends[g];
  }
  return out;
}

Result<FlatGroupLists> waiting_times_impl(std::span<const double> times, std::span<const std::size_t> ends) {
  if (Status s = validate_ends(times.size(), ends); !s) return fail(s.error());
  return direct(PresortedRows{ends}, times);
}

Result<FlatGroupLists> waiting_times_indexed_impl(std::span<const double> times,
                                                   std::span<const std::size_t> indices,
                                                   std::span<const std::size_t> ends,
                                                   std::span<const std::uint8_t> valid_rows) {
  if (Status s = check_indexed(times, indices, ends, valid_rows); !s) return fail(s.error());
  const IndexedRows rows{indices, ends, times.size()};
  // Every listed row usable: the offsets are known up front and the groups
  // write straight into one buffer.
  const bool all_usable =
      valid_rows.empty() && parallel_all_chunks(indices.size(), 16384, [&](std::size_t b, std::size_t e) {
        for (std::size_t p = b; p < e; ++p)
          if (const std::size_t r = indices[p]; r >= times.size() || !std::isfinite(times[r])) return false;
        return true;
      });
  if (all_usable) return direct(rows, times);

  std::vector<std::vector<double>> per_group = parallel_map<std::vector<double>>(rows.groups(), [&](std::size_t g) {
    std::vector<double> v;
    append_usable_differences(rows, g, times, valid_rows, v);
    return v;
  });
  std::size_t total = 0;
  for (const auto& v : per_group)
    if (!checked_add(total, v.size(), total)) throw std::bad_alloc();
  FlatGroupLists out;
  reserve_in_huge_pages(out.values, total);
  out.starts.resize(per_group.size());
  out.ends.resize(per_group.size());
  for (std::size_t g = 0; g < per_group.size(); ++g) {
    out.starts[g] = out.values.size();
    out.values.insert(out.values.end(), per_group[g].begin(), per_group[g].end());
    out.ends[g] = out.values.size();
    std::vector<double>().swap(per_group[g]);
  }
  return out;
}

Result<std::vector<double>> waiting_times_flat(std::span<const double> times, std::span<const std::size_t> ends) {
  if (Status s = validate_ends(times.size(), ends); !s) return fail(s.error());
  const ValueOffsets off = value_offsets_from_ends(ends);
  std::vector<double> out;
  reserve_in_huge_pages(out, off.ends.empty() ? 0 : off.ends.back());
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
  std::vector<double> out;
  for (std::size_t g = 0; g < rows.groups(); ++g) append_usable_differences(rows, g, times, valid_rows, out);
  return out;
}

}  // namespace trakelo
