#include "layout/per_row.h"

#include <atomic>

namespace trakelo {

RowOwners RowOwners::build(const IndexedInput& in) {
  RowOwners o;
  const IndexedRows layout = in.layout();
  // First a bitmap of listed rows: cheap, and enough when no row repeats.
  std::vector<std::uint64_t> seen(ceil_div(in.rows(), 64), 0);
  std::atomic<bool> repeated{false};
  for_each_group(
      in.groups(), [] { return 0; },
      [&](int, std::size_t g) {
        bool rep = false;
        for_each_kept_row(layout, EveryRow{}, g, [&](std::size_t r) {
          const std::uint64_t bit = std::uint64_t{1} << (r & 63);
          rep |= (std::atomic_ref<std::uint64_t>(seen[r >> 6]).fetch_or(bit, std::memory_order_relaxed) & bit) != 0;
        });
        if (rep) repeated.store(true, std::memory_order_relaxed);
      });
  if (!repeated.load()) return o;
  std::vector<std::uint64_t>().swap(seen);
  o.owner_.assign(in.rows(), 0);
  // A row listed by several groups keeps the largest group number, which is
  // the same whatever order the tasks run in.
  for_each_group(
      in.groups(), [] { return 0; },
      [&](int, std::size_t g) {
        const std::uint64_t tag = static_cast<std::uint64_t>(g) + 1;
        for_each_kept_row(layout, EveryRow{}, g, [&](std::size_t r) {
          std::atomic_ref<std::uint64_t> slot(o.owner_[r]);
          std::uint64_t cur = slot.load(std::memory_order_relaxed);
          while (cur < tag && !slot.compare_exchange_weak(cur, tag, std::memory_order_relaxed)) {
          }
        });
      });
  return o;
}

}  // namespace trakelo
