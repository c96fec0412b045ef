#include "measures/individual/jump_lengths.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "measures/individual/group_rows.h"
#include "utils/haversine.h"
#include "utils/helpers.h"
#include "utils/parallel.h"

namespace trakelo {

namespace {

using namespace group_rows;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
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
    if (++block_groups >= kBlockGroups || block_pos >= kBlockPositions) block_pos = block_groups = 0;
  }
  firsts.push_back(ends.size());
  return firsts;
}

}  // namespace

Result<std::vector<double>> jump_lengths_km(std::span<const double> latitudes, std::span<const double> longitudes) {
  if (latitudes.size() != longitudes.size()) return fail(msg::kLatLonLength);
  const std::size_t n = latitudes.size();
  if (n < 2) return std::vector<double>{};
  std::vector<double> out(n - 1);
  parallel_ranges(n - 1, 4096, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      out[i] = haversine_km(latitudes[i], longitudes[i], latitudes[i + 1], longitudes[i + 1]);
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
    return fail("valid_rows and coordinates must have the same length");
  if (profile) std::fprintf(stderr, "[jump_lengths::core] validation: %.6fs\n", seconds_since(t_validation));

  const PointJumps<Indexed, UsableRow> jumps{Indexed{indices, ends, latitudes.size()},
                                             UsableRow{latitudes, longitudes, valid_rows}, latitudes, longitudes};
  const std::size_t groups = ends.size();

  const auto t_kernel = Clock::now();
  const std::vector<std::size_t> blocks = group_blocks(ends);
  const std::size_t n_blocks = blocks.size() - 1;
  std::vector<std::vector<double>> block_values(n_blocks);
  std::vector<std::uint64_t> counts(groups);
  parallel_each(n_blocks, [&](std::size_t b) {
    std::vector<double>& out = block_values[b];
    const std::size_t g0 = blocks[b], g1 = blocks[b + 1];
    const std::size_t listed = positions_from_ends(ends, g1 - 1).second - positions_from_ends(ends, g0).first;
    out.reserve(listed);
    Scratch scratch;
    for (std::size_t g = g0; g < g1; ++g) {
      const std::size_t before = out.size();
      jumps(g, scratch, [&](double d) { out.push_back(d); });
      counts[g] = out.size() - before;
    }
  });
  if (profile)
    std::fprintf(stderr, "[jump_lengths::core] indexed kernel and per-user result allocation: %.6fs\n",
                 seconds_since(t_kernel));

  const auto t_flatten = Clock::now();
  FlatGroupLists out;
  out.starts.resize(groups);
  out.ends.resize(groups);
  std::uint64_t total = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    out.starts[g] = total;
    total += counts[g];
    out.ends[g] = total;
  }
  out.values.resize(total);
  parallel_each(n_blocks, [&](std::size_t b) {
    const std::vector<double>& v = block_values[b];
    if (!v.empty()) std::memcpy(out.values.data() + out.starts[blocks[b]], v.data(), v.size() * sizeof(double));
    std::vector<double>().swap(block_values[b]);
  });
  if (profile)
    std::fprintf(stderr, "[jump_lengths::core] flattening: %.6fs; total: %.6fs\n", seconds_since(t_flatten),
                 seconds_since(t_total));
  return out;
}

Result<FlatGroupLists> jump_lengths_presorted_impl(std::span<const double> latitudes,
                                                   std::span<const double> longitudes,
                                                   std::span<const std::size_t> ends) {
  auto ranges = ranges_from_ends(ends);
  if (!ranges) return fail(ranges.error());
  if (Status s = validate_coord_ranges(latitudes.size(), longitudes.size(), ranges.value()); !s)
    return fail(s.error());
  const VectorJumps<Presorted> jumps{Presorted{ends}, latitudes, longitudes};
  const std::size_t groups = ends.size();
  FlatGroupLists out;
  out.starts.resize(groups);
  out.ends.resize(groups);
  std::uint64_t total = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    out.starts[g] = total;
    total += jumps.count(g);
    out.ends[g] = total;
  }
  out.values.assign(total, 0.0);
  parallel_each(groups, [&](std::size_t g) {
    const std::size_t k = jumps.count(g);
    if (k > 0) jumps.write_into(g, std::span<double>(out.values.data() + out.starts[g], k));
  });
  return out;
}

}  // namespace trakelo
