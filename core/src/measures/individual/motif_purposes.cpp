/*
 * Assigns 16-bit codes to purpose strings in order of first appearance across a chunked string
 * column. discover_purposes splits a chunk into tasks of kPurposeRowsPerTask rows. Each task
 * records the first global position of every distinct string and of the first null, and the task
 * records are merged by minimum position. Results from several chunks can be folded with
 * merge_purpose_discovery. purpose_code_table then numbers the values by position, and
 * encode_purpose_chunk maps each row to its code, calling internal_failure on any row the table
 * lacks.
 */
#include "measures/individual/motif_purposes.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "utils/parallel.h"
#include "utils/result.h"

namespace trakelo {

namespace {

// Converting to absl::string_view lets the lookups into the std::string-keyed maps go through
// without first building a std::string.
absl::string_view row_bytes(const ColumnView& chunk, std::size_t i) {
  const std::string_view b = chunk.bytes(i);
  return absl::string_view(b.data(), b.size());
}

// Rows per pool task; partial records are merged in chunk order, and since
// positions merge by minimum the split never shows in the result.
constexpr std::size_t kPurposeRowsPerTask = 16384;

}  // namespace

void merge_purpose_discovery(PurposeDiscovery& into, PurposeDiscovery&& other) {
  // When into holds nothing yet (no values and no null), it takes other whole by move instead of
  // inserting entry by entry.
  if (into.first.empty() && !into.first_null) {
    into = std::move(other);
    return;
  }
  for (auto& [value, pos] : other.first) {
    auto [it, inserted] = into.first.try_emplace(value, pos);
    // A value seen in both records keeps the smaller position. Example: "work" at 40 and at 12
    // merges to 12.
    if (!inserted && pos < it->second) it->second = pos;
  }
  if (other.first_null && (!into.first_null || *other.first_null < *into.first_null))
    into.first_null = other.first_null;
}

PurposeDiscovery discover_purposes(const ColumnView& chunk, std::uint64_t base) {
  const std::size_t n = chunk.size();
  // There is one record per task, and each task writes only parts[t], so no table is shared
  // between threads.
  const std::size_t tasks = ceil_div(n, kPurposeRowsPerTask);
  std::vector<PurposeDiscovery> parts(tasks);
  parallel_chunks(n, kPurposeRowsPerTask, [&](std::size_t t, std::size_t begin, std::size_t end) {
    PurposeDiscovery& d = parts[t];
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint64_t pos = base + i;
      if (!chunk.is_valid(i)) {
        // Positions rise within a task, so the first null seen is the smallest null position.
        if (!d.first_null) d.first_null = pos;
        continue;
      }
      // Rows run upwards, so the first insertion holds the smallest position.
      d.first.try_emplace(row_bytes(chunk, i), pos);
    }
  });
  PurposeDiscovery out;
  for (auto& p : parts) merge_purpose_discovery(out, std::move(p));
  return out;
}

std::optional<PurposeCodeTable> purpose_code_table(PurposeDiscovery&& discovery) {
  const std::size_t total = discovery.first.size() + (discovery.first_null ? 1 : 0);
  // With at most 65534 entries, codes run from 0 to at most 65533 and never reach kNoHomePurpose.
  if (total > kMaxPurposeValues) return std::nullopt;
  // (position, value or null) sorted by position; positions are distinct.
  std::vector<std::pair<std::uint64_t, const std::string*>> order;
  order.reserve(total);
  // The pointers refer to keys of discovery.first, which stays unchanged while the table is built.
  for (const auto& [value, pos] : discovery.first) order.emplace_back(pos, &value);
  if (discovery.first_null) order.emplace_back(*discovery.first_null, nullptr);
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  PurposeCodeTable table;
  table.codes.reserve(total);
  // A code is the entry's rank by position. Example: "home" at 0, null at 3, "work" at 7 give home
  // 0, null 1, work 2.
  for (std::size_t k = 0; k < order.size(); ++k) {
    const auto code = static_cast<std::uint16_t>(k);
    if (order[k].second) table.codes.emplace(*order[k].second, code);
    else table.null_code = code;
  }
  return table;
}

// out must hold chunk.size() codes; tasks write disjoint row ranges of it.
void encode_purpose_chunk(const ColumnView& chunk, const PurposeCodeTable& table, std::uint16_t* out) {
  parallel_chunks(chunk.size(), kPurposeRowsPerTask, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (!chunk.is_valid(i)) {
        if (!table.null_code) internal_failure("purpose discovery saw every null row");
        out[i] = *table.null_code;
        continue;
      }
      auto it = table.codes.find(row_bytes(chunk, i));
      if (it == table.codes.end()) internal_failure("purpose discovery saw every value");
      out[i] = it->second;
    }
  });
}

}  // namespace trakelo
