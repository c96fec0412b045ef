/*
 * Computes haversine jump lengths in kilometres, both between adjacent rows of a whole column and
 * per group for indexed or presorted layouts. Per-group results come back as one flat values
 * column with start and end offsets for each group. The indexed path splits groups into blocks
 * that depend only on the data. Each block writes its jumps in parallel into a worst-case-sized
 * region of a shared buffer; the per-group counts are then prefix-summed and the blocks slid left
 * to close the gaps. The presorted path knows each group's exact jump count, so it sizes the
 * column once and fills it group by group. With `profile`, stage timings go to stderr.
 */
#include "measures/individual/jump_lengths.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "layout/group_rows.h"
#include "layout/validate.h"
#include "measures/individual/jumps.h"
#include "measures/individual/messages.h"
#include "utils/haversine.h"
#include "utils/helpers.h"
#include "utils/parallel.h"

namespace trakelo {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
  // Whole seconds and the nanosecond remainder are converted separately, so long spans keep
  // nanosecond precision: 1,500,000,123 ns gives 1 + 0.500000123.
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

// Consecutive groups are computed in blocks of about this many listed
// positions (at most kBlockGroups groups), so the per-group lists live in a
// few large buffers instead of one vector per group. The cut depends on the
// data only, never on the thread count.
constexpr std::size_t kBlockPositions = 1 << 16;
constexpr std::size_t kBlockGroups = 4096;

std::vector<std::size_t> group_blocks(std::span<const std::size_t> ends) {
  std::vector<std::size_t> firsts;
  std::size_t block_pos = 0, block_groups = 0;
  for (std::size_t g = 0; g < ends.size(); ++g) {
    if (block_groups == 0) firsts.push_back(g);
    const Range pr = positions_from_ends(ends, g);
    block_pos += pr.second - pr.first;
    // A block closes once it reaches 4096 groups or 65536 positions. The group that crosses the
    // limit stays in that block, and the next group starts a new one.
    if (++block_groups >= kBlockGroups || block_pos >= kBlockPositions) block_pos = block_groups = 0;
  }
  // A sentinel of ends.size() closes the last block, so block b covers groups
  // firsts[b]..firsts[b+1]; an empty ends gives {0}, which means no blocks.
  firsts.push_back(ends.size());
  return firsts;
}

}  // namespace

Result<std::vector<double>> jump_lengths_km(std::span<const double> latitudes, std::span<const double> longitudes) {
  if (latitudes.size() != longitudes.size()) return fail(msg::kLatLonLength);
  const std::size_t n = latitudes.size();
  // Fewer than two rows give no jump.
  if (n < 2) return std::vector<double>{};
  std::vector<double> out(n - 1);
  parallel_ranges(n - 1, 16384, [&](std::size_t b, std::size_t e) {
    // Jump i links rows i and i+1, so the jump range [b, e) needs rows up to e, and the row end
    // passed is e + 1.
    adjacent_haversine_distances_into_km(latitudes, longitudes, b, e + 1, std::span<double>(out).subspan(b, e - b));
  });
  return out;
}

Result<FlatGroupLists> jump_lengths_indexed_impl(std::span<const double> latitudes,
                                                 std::span<const double> longitudes,
                                                 std::span<const std::size_t> indices,
                                                 std::span<const std::size_t> ends,
                                                 std::span<const std::uint8_t> valid_rows, bool profile) {
  const auto t_total = Clock::now();
  const auto t_validation = Clock::now();
  if (latitudes.size() != longitudes.size()) return fail(msg::kLatLonLength);
  if (Status s = validate_indexed_ends(latitudes.size(), indices, ends); !s) return fail(s.error());
  if (!valid_rows.empty() && valid_rows.size() != latitudes.size())
    return fail(msg::kCoordMaskLength);
  if (profile) std::fprintf(stderr, "[jump_lengths::core] validation: %.6fs\n", seconds_since(t_validation));

  const PointJumps<IndexedRows, UsableRow> jumps{IndexedRows{indices, ends, latitudes.size()},
                                                 UsableRow{latitudes, longitudes, valid_rows}, latitudes, longitudes};
  const std::size_t groups = ends.size();

  const auto t_kernel = Clock::now();
  // Each block writes its groups' jumps, packed, into one buffer at the
  // block's worst-case offset (a group of m listed rows has at most m - 1
  // jumps); skipped rows leave gaps only between blocks, closed afterwards.
  const std::vector<std::size_t> blocks = group_blocks(ends);
  const std::size_t n_blocks = blocks.size() - 1;
  std::vector<std::size_t> block_offset(n_blocks + 1, 0);
  for (std::size_t b = 0; b < n_blocks; ++b) {
    std::size_t bound = 0;
    for (std::size_t g = blocks[b]; g < blocks[b + 1]; ++g) {
      const Range pr = positions_from_ends(ends, g);
      // Example: group sizes 3, 1 and 4 bound the block at 2 + 0 + 3 = 5 slots.
      bound += pr.second - pr.first > 1 ? pr.second - pr.first - 1 : 0;
    }
    block_offset[b + 1] = block_offset[b] + bound;
  }
  FlatGroupLists out;
  out.values.assign(block_offset[n_blocks], 0.0);
  std::vector<std::size_t> block_count(n_blocks, 0);
  std::vector<std::uint64_t> counts(groups);
  parallel_each(n_blocks, [&](std::size_t b) {
    double* dest = out.values.data() + block_offset[b];
    std::size_t written = 0;
    GroupScratch scratch;
    for (std::size_t g = blocks[b]; g < blocks[b + 1]; ++g) {
      const std::size_t before = written;
      // Filtered rows only remove jumps, so written never exceeds the block's bound and dest stays
      // inside the block's region.
      jumps(g, scratch, [&](double d) { dest[written++] = d; });
      counts[g] = written - before;
    }
    block_count[b] = written;
  });
  if (profile)
    std::fprintf(stderr, "[jump_lengths::core] indexed kernel and per-user result allocation: %.6fs\n",
                 seconds_since(t_kernel));

  const auto t_flatten = Clock::now();
  out.starts.resize(groups);
  out.ends.resize(groups);
  std::uint64_t total = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    // starts and ends are prefix sums of the actual counts, so each block's first start is never
    // past its worst-case offset.
    out.starts[g] = total;
    total += counts[g];
    out.ends[g] = total;
  }
  // Blocks move left in order, so no block overwrites one not yet moved.
  for (std::size_t b = 0; b < n_blocks; ++b) {
    const std::size_t to = out.starts[blocks[b]];
    // Source and destination can overlap when a block moves by less than its length, so memmove is
    // used; a block already in place or empty is skipped.
    if (to != block_offset[b] && block_count[b] > 0)
      std::memmove(out.values.data() + to, out.values.data() + block_offset[b], block_count[b] * sizeof(double));
  }
  out.values.resize(total);
  // Skipped rows can leave the buffer much larger than needed, so the memory is released when
  // capacity exceeds twice the kept total.
  if (out.values.capacity() / 2 > total) out.values.shrink_to_fit();
  if (profile)
    std::fprintf(stderr, "[jump_lengths::core] flattening: %.6fs; total: %.6fs\n", seconds_since(t_flatten),
                 seconds_since(t_total));
  return out;
}

Result<FlatGroupLists> jump_lengths_presorted_impl(std::span<const double> latitudes,
                                                   std::span<const double> longitudes,
                                                   std::span<const std::size_t> ends) {
  auto ranges = ranges_from_ends(ends);
  // Invalid ends fail here, before any coordinate is read.
  if (!ranges) return fail(ranges.error());
  if (Status s = validate_coord_ranges(latitudes.size(), longitudes.size(), ranges.value()); !s)
    return fail(s.error());
  const VectorJumps<PresortedRows> jumps{PresortedRows{ends}, latitudes, longitudes};
  FlatGroupLists out;
  // Counts come from jumps.count (m - 1 for m rows, 0 below two rows). Their total sizes values,
  // and each group then writes its own [begin, end) slice.
  size_then_fill(
      ends.size(), [&](std::size_t g) { return jumps.count(g); },
      [&](std::size_t total) { size_columns(total, out.values); },
      [&](std::size_t g, std::size_t begin, std::size_t end) {
        if (end > begin) jumps.write_into(g, std::span<double>(out.values.data() + begin, end - begin));
      })
      .bounds_into(out.starts, out.ends);
  return out;
}

}  // namespace trakelo
