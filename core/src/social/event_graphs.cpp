/*
 * Splits presence records into per-day pieces and finds, for each UTC day, the user pairs that
 * share a location long enough. The pieces are sorted by (day window, location, start, end, user),
 * so each (day, location) group is contiguous and is swept in parallel. The group pair sets of one
 * day are then merged into one sorted set without duplicates. The file also holds the argument
 * checks for presence inputs and the aggregation of flat windowed edge lists.
 */
#include "social/event_graphs.h"

#include <absl/container/flat_hash_map.h>
#include <oneapi/tbb/parallel_sort.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <utility>

#include "social/messages.h"
#include "utils/memory_fit.h"
#include "utils/parallel.h"

namespace trakelo::social {

namespace {

using i128 = __int128;

// Integer division truncates toward zero, so a negative t with a remainder is moved down one day:
// t = -1 gives q = 0, then -1.
std::int64_t floor_day(std::int64_t t) {
  std::int64_t q = t / kDayMs;
  if (t % kDayMs < 0) --q;
  return q;
}

// A presence clipped to one day at one location.
struct Piece {
  // Day index counted from the earliest start's day, so it indexes the output windows directly.
  std::uint64_t window;
  std::uint32_t location;
  std::uint32_t user;
  std::int64_t start;
  std::int64_t end;
};

// Window and location first keep each group contiguous, and start next gives the sweep its order.
// End and user make the order total, so the unstable parallel sort still gives the same result
// every run.
bool piece_less(const Piece& a, const Piece& b) {
  if (a.window != b.window) return a.window < b.window;
  if (a.location != b.location) return a.location < b.location;
  if (a.start != b.start) return a.start < b.start;
  if (a.end != b.end) return a.end < b.end;
  return a.user < b.user;
}

// Calls emit(day, clipped start, clipped end) for every piece of [start, end)
// that lasts at least min_contact; full middle days only when a day can hold
// a contact. Day bounds in 128 bits: they may leave the 64-bit range.
template <class Emit>
void for_each_piece(std::int64_t start, std::int64_t end, std::int64_t min_contact, Emit&& emit) {
  if (end <= start) return;
  // The end is exclusive, so end - 1 picks its day: [0, kDayMs) stays a single piece on day 0.
  const std::int64_t sd = floor_day(start), ed = floor_day(end - 1);
  auto clip = [&](std::int64_t d) {
    // The day bound d * kDayMs can overflow 64 bits near the ends of the range, but the clipped lo
    // and hi lie between start and end, so the casts back are exact.
    const i128 lo = std::max<i128>(start, static_cast<i128>(d) * kDayMs);
    const i128 hi = std::min<i128>(end, static_cast<i128>(d) * kDayMs + kDayMs);
    if (hi - lo >= min_contact) emit(d, static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi));
  };
  clip(sd);
  if (ed == sd) return;
  // Middle days are full days, so all of them survive when min_contact fits in a day, and none can
  // survive otherwise.
  if (min_contact <= kDayMs)
    for (std::int64_t d = sd + 1; d < ed; ++d) clip(d);
  clip(ed);
}

// Must count exactly what for_each_piece emits, because the count sizes the reserve and caps the
// pieces. Example: start 0.5 day, end 2.5 days, min_contact 1 h gives sd = 0, ed = 2, and 1 + 1 +
// 1 = 3.
std::uint64_t piece_count(std::int64_t start, std::int64_t end, std::int64_t min_contact) {
  if (end <= start) return 0;
  const std::int64_t sd = floor_day(start), ed = floor_day(end - 1);
  std::uint64_t n = 0;
  auto survives = [&](std::int64_t d) {
    const i128 lo = std::max<i128>(start, static_cast<i128>(d) * kDayMs);
    const i128 hi = std::min<i128>(end, static_cast<i128>(d) * kDayMs + kDayMs);
    return hi - lo >= min_contact;
  };
  n += survives(sd);
  if (ed == sd) return n;
  if (min_contact <= kDayMs) n += static_cast<std::uint64_t>(ed - sd - 1);
  n += survives(ed);
  return n;
}

// Pairs of one (day, location) group: a sweep by start keeps the users whose
// intervals still reach start + min_contact; each newcomer pairs with them.
PairSet sweep_group(std::span<const Piece> group, std::int64_t min_contact) {
  PairSet out;
  using Active = std::pair<std::int64_t, std::uint32_t>;
  std::priority_queue<Active, std::vector<Active>, std::greater<>> ends;
  // Counts live pieces per user, because one user can have several overlapping pieces in a group.
  absl::flat_hash_map<std::uint32_t, std::uint32_t> active;
  for (const Piece& p : group) {
    const std::int64_t reach = p.start + min_contact;  // <= p.end: the piece survived
    // Pieces arrive by start, so an earlier piece overlaps the newcomer by at least min_contact
    // exactly when its end reaches start + min_contact. Example with min_contact 10: [0,15) and
    // [5,20) give reach 15, the first stays, and the overlap [5,15) pairs them.
    while (!ends.empty() && ends.top().first < reach) {
      auto it = active.find(ends.top().second);
      if (--it->second == 0) active.erase(it);
      ends.pop();
    }
    // One pair can be found again by later newcomers, hence the sort and unique below.
    for (const auto& [u, c] : active)
      if (u != p.user) out.push_back(ordered_pair(u, p.user));
    ++active[p.user];
    ends.emplace(p.end, p.user);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Needs end > begin. Each part is freed as soon as it is copied. The same pair can come from
// several locations on one day, so the result is deduplicated.
PairSet merge_sets(std::vector<PairSet>& parts, std::size_t begin, std::size_t end) {
  if (end - begin == 1) return std::move(parts[begin]);
  std::size_t total = 0;
  for (std::size_t g = begin; g < end; ++g) total += parts[g].size();
  PairSet out;
  out.reserve(total);
  for (std::size_t g = begin; g < end; ++g) {
    out.insert(out.end(), parts[g].begin(), parts[g].end());
    PairSet().swap(parts[g]);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

TemporalEvents event_graphs(std::span<const std::uint32_t> users, std::span<const std::uint32_t> locations,
                            std::span<const std::int64_t> starts_ms, std::span<const std::int64_t> ends_ms,
                            std::int64_t min_contact_ms) {
  TemporalEvents out;
  const std::size_t n = users.size();
  if (n == 0) return out;
  std::int64_t min_start = std::numeric_limits<std::int64_t>::max();
  std::int64_t last_day = 0;
  bool any_end = false;
  std::uint64_t pieces_expected = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t s = starts_ms[i], e = ends_ms[i];
    min_start = std::min(min_start, s);
    // INT64_MIN is skipped because e - 1 would overflow.
    if (e != std::numeric_limits<std::int64_t>::min()) {
      const std::int64_t d = floor_day(e - 1);
      // The flag lets the first end set last_day even when that day is negative.
      last_day = any_end ? std::max(last_day, d) : d;
      any_end = true;
    }
    const std::uint64_t c = piece_count(s, e, min_contact_ms);
    // c > ~pieces_expected means the sum would pass 2^64 - 1, so the count saturates there.
    pieces_expected = c > ~pieces_expected ? ~std::uint64_t{0} : pieces_expected + c;
  }
  const std::int64_t day0 = floor_day(min_start);
  if (!any_end) last_day = day0;
  // Computed unsigned to avoid signed overflow. It is 0 when last_day < day0: a single record with
  // start = end = 0 gives day0 = 0 and last_day = -1.
  const std::uint64_t n_windows =
      last_day >= day0 ? static_cast<std::uint64_t>(last_day) - static_cast<std::uint64_t>(day0) + 1 : 0;
  require_fits_in_memory(n_windows, sizeof(PairSet) + 2 * sizeof(std::uint64_t));
  require_fits_in_memory(pieces_expected, sizeof(Piece));

  std::vector<Piece> pieces;
  pieces.reserve(pieces_expected);
  for (std::size_t i = 0; i < n && pieces.size() < pieces_expected; ++i) {
    const std::uint32_t user = users[i], location = locations[i];
    for_each_piece(starts_ms[i], ends_ms[i], min_contact_ms, [&](std::int64_t d, std::int64_t lo, std::int64_t hi) {
      // A caller's buffer changed since the first pass must not move a piece
      // outside the windows or grow the pieces past their checked size.
      if (d < day0 || d > last_day || pieces.size() >= pieces_expected) return;
      pieces.push_back(Piece{static_cast<std::uint64_t>(d) - static_cast<std::uint64_t>(day0), location, user, lo, hi});
    });
  }
  oneapi::tbb::parallel_sort(pieces.begin(), pieces.end(), piece_less);

  // Each entry is the index where (window, location) changes; the sentinel appended below makes
  // group g span [group_starts[g], group_starts[g+1]).
  std::vector<std::size_t> group_starts;
  for (std::size_t i = 0; i < pieces.size(); ++i)
    if (i == 0 || pieces[i].window != pieces[i - 1].window || pieces[i].location != pieces[i - 1].location)
      group_starts.push_back(i);
  const std::size_t groups = group_starts.size();
  group_starts.push_back(pieces.size());
  std::vector<PairSet> group_pairs(groups);
  parallel_ranges(groups, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t g = b; g < e; ++g) {
      const std::size_t lo = group_starts[g], hi = group_starts[g + 1];
      // A group of fewer than two pieces cannot pair, so its set stays empty.
      if (hi - lo < 2) continue;
      group_pairs[g] = sweep_group(std::span<const Piece>(pieces).subspan(lo, hi - lo), min_contact_ms);
    }
  });

  // Groups are ordered by window: window k owns a run of them.
  std::vector<std::size_t> window_group_start(n_windows + 1, groups);
  // The reverse pass stores each window's lowest group, and the backward minimum gives windows
  // without groups an empty range. Example: 3 windows with groups 0 and 1 in windows 0 and 2 turn
  // [2,2,2,2] into [0,2,1,2], then into [0,1,1,2].
  for (std::size_t g = groups; g-- > 0;) window_group_start[pieces[group_starts[g]].window] = g;
  for (std::size_t k = n_windows; k-- > 0;)
    window_group_start[k] = std::min(window_group_start[k], window_group_start[k + 1]);
  // The pieces are released before merging to lower peak memory.
  std::vector<Piece>().swap(pieces);
  out.windows.resize(n_windows);
  // Each window reads a disjoint run of group_pairs, so the windows can merge in parallel.
  parallel_each(n_windows, [&](std::size_t k) {
    const std::size_t b = window_group_start[k], e = window_group_start[k + 1];
    if (b < e) out.windows[k] = merge_sets(group_pairs, b, e);
  });
  out.window_starts_ms.resize(n_windows);
  // The product is computed unsigned, so a wrap gives a defined value instead of signed overflow.
  for (std::size_t k = 0; k < n_windows; ++k)
    out.window_starts_ms[k] = static_cast<std::int64_t>((static_cast<std::uint64_t>(day0) + k) *
                                                         static_cast<std::uint64_t>(kDayMs));
  return out;
}

// Checks run in order and the first failure is returned; equal start and end pass.
Status validate_event_args(std::size_t users, std::size_t locations, std::span<const std::int64_t> starts_ms,
                           std::span<const std::int64_t> ends_ms, std::int64_t min_contact_ms) {
  if (users != locations || users != starts_ms.size() || users != ends_ms.size())
    return fail(msg::kRecastColumnLengths);
  if (min_contact_ms <= 0) return fail(msg::kMinContactPositive);
  for (std::size_t i = 0; i < ends_ms.size(); ++i)
    if (ends_ms[i] < starts_ms[i]) return fail(msg::kEndsBeforeStarts);
  return Status::success();
}

Status validate_recast_args(std::size_t users, std::size_t locations, std::span<const std::int64_t> starts_ms,
                            std::span<const std::int64_t> ends_ms, std::int64_t min_contact_ms, double p_rnd,
                            std::uint64_t replicas) {
  if (users != locations || users != starts_ms.size() || users != ends_ms.size())
    return fail(msg::kRecastColumnLengths);
  if (min_contact_ms < 1) return fail(msg::kMinContactPositive);
  // Written negated so that NaN, for which both comparisons are false, also fails.
  if (!(p_rnd >= 0.0 && p_rnd <= 1.0)) return fail(msg::kPRndRange);
  if (replicas == 0) return fail(msg::kReplicasAtLeastOne);
  for (std::size_t i = 0; i < ends_ms.size(); ++i)
    if (ends_ms[i] < starts_ms[i]) return fail(msg::kEndsBeforeStarts);
  return Status::success();
}

// Does not check the number of entries against a window count.
bool offsets_well_formed(std::span<const std::uint64_t> offsets, std::size_t edge_count) {
  if (offsets.empty() || offsets.front() != 0 || offsets.back() != edge_count) return false;
  for (std::size_t i = 1; i < offsets.size(); ++i)
    if (offsets[i] < offsets[i - 1]) return false;
  return true;
}

// offsets must be non-empty for windows = offsets.size() - 1.
WeightedEdges<double> aggregate_flat_events(std::span<const std::uint64_t> offsets,
                                            std::span<const std::uint32_t> edge_from,
                                            std::span<const std::uint32_t> edge_to) {
  // Well-formed offsets cover every position exactly once, so a pair's count
  // is its number of listings.
  const std::size_t windows = offsets.size() - 1;
  std::vector<PairKey> keys(edge_from.size());
  parallel_ranges(keys.size(), 1 << 16, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const std::uint32_t a = edge_from[i], c = edge_to[i];
      // The smaller endpoint goes first, so reversed listings share one key.
      keys[i] = a <= c ? pack_pair(a, c) : pack_pair(c, a);
    }
  });
  return weighted_from_counts<double>(count_pairs(std::move(keys)), windows);
}

}  // namespace trakelo::social
