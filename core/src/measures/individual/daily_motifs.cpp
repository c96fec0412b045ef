/*
 * Turns each user's stays into one motif key per day. A home node is chosen from the group's
 * home-purpose stays. Each run of stays on one UTC day becomes a place sequence that opens at home
 * and closes at a home-purpose node, and canonical_adjacency_mask keys the adjacency mask of its
 * moves. Groups run in parallel into per-group buffers, each task with its own Scratch, and are
 * then flattened into user, day and key columns in group order.
 */
#include "measures/individual/daily_motifs.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "layout/validate.h"
#include "measures/individual/canonical_form.h"
#include "measures/individual/messages.h"
#include "utils/flat_lists.h"
#include "utils/helpers.h"
#include "utils/parallel.h"

namespace trakelo {

namespace {

// Times of day in microseconds after midnight, compared with time_of_day.
constexpr std::int64_t kThreeAm = 10'800'000'000;
constexpr std::int64_t kSixAm = 21'600'000'000;
constexpr std::int64_t kTenPm = 79'200'000'000;

struct NodeCode {
  std::uint32_t location;
  std::uint16_t purpose;
  bool operator==(const NodeCode&) const = default;
  // Location goes in bits 16 and up and purpose in the low 16 bits, so distinct nodes never share
  // a key.
  std::uint64_t key() const { return (static_cast<std::uint64_t>(location) << 16) | purpose; }
};

// Floor division by the day length, so times before the epoch fall on negative days: t = -1 gives
// quotient 0 and remainder -1, hence day -1.
std::int64_t day_of(std::int64_t t) {
  std::int64_t d = t / kMicrosPerDay;
  if (t % kMicrosPerDay < 0) --d;
  return d;
}
// Written without day_of(t) * kMicrosPerDay, which overflows near the
// smallest 64-bit time.
std::int64_t time_of_day(std::int64_t t) {
  const std::int64_t r = t % kMicrosPerDay;
  return r < 0 ? r + kMicrosPerDay : r;
}

struct MotifResultRow {
  std::int32_t day;
  std::int64_t key;
};

// Working state of one pool task, reused across its users.
struct Scratch {
  std::vector<std::size_t> rows;
  // The group's rows gathered once, in position order.
  std::vector<std::uint16_t> purposes;
  std::vector<std::uint32_t> locations;
  std::vector<std::int64_t> starts;
  std::vector<NodeCode> sequence;
  std::vector<std::uint8_t> place_ids;
  std::vector<std::pair<NodeCode, double>> home_totals;  // first-appearance order
  absl::flat_hash_map<std::uint64_t, std::size_t> home_slot;
  absl::flat_hash_map<std::uint64_t, std::int64_t> key_cache;  // (n << 40 | mask) -> key
};

// The home node: the greatest night total of home-purpose stays, or failing
// any night stay the most frequent home-purpose node. Candidates are scanned
// in order of first appearance and a candidate replaces the current choice
// unless the current one is strictly greater: among equal values the
// candidate that appeared last wins, a NaN total replaces the current choice
// and is replaced by any later candidate. Fixed order, so no run-to-run or
// thread-count dependence.
std::optional<NodeCode> choose_home(const MotifColumns& c, Scratch& s) {
  const std::uint16_t home = c.home_purpose_code;
  auto pick = [&]() -> std::optional<NodeCode> {
    if (s.home_totals.empty()) return std::nullopt;
    std::size_t best = 0;
    for (std::size_t i = 1; i < s.home_totals.size(); ++i)
      if (!(s.home_totals[best].second > s.home_totals[i].second)) best = i;
    return s.home_totals[best].first;
  };
  auto add = [&](NodeCode node, double v) {
    auto [it, inserted] = s.home_slot.try_emplace(node.key(), s.home_totals.size());
    if (inserted) s.home_totals.emplace_back(node, v);
    else s.home_totals[it->second].second += v;
  };
  s.home_totals.clear();
  s.home_slot.clear();
  for (std::size_t k = 0; k < s.rows.size(); ++k) {
    if (s.purposes[k] != home) continue;
    const std::int64_t tod = time_of_day(s.starts[k]);
    // Only night stays count here, starting before 06:00 or from 22:00; without a durations column
    // each adds 0.0, so all totals tie and the tie rule picks the last night node to appear.
    if (tod < kSixAm || tod >= kTenPm)
      add(NodeCode{s.locations[k], home}, c.durations ? (*c.durations)[s.rows[k]] : 0.0);
  }
  if (!s.home_totals.empty()) return pick();
  // Reached only when no home-purpose stay falls at night; each home-purpose stay then counts 1.0.
  for (std::size_t k = 0; k < s.rows.size(); ++k) {
    if (s.purposes[k] != home) continue;
    add(NodeCode{s.locations[k], home}, 1.0);
  }
  return pick();
}

std::int64_t motif_key(std::size_t n, std::uint64_t mask, Scratch& s) {
  // The mask uses at most 36 bits, so shifting n to bit 40 keeps entries for different node counts
  // apart; the cache lives in a task's Scratch and is not shared between threads.
  const std::uint64_t cache_key = (static_cast<std::uint64_t>(n) << 40) | mask;
  auto it = s.key_cache.find(cache_key);
  if (it != s.key_cache.end()) return it->second;
  const auto key = static_cast<std::int64_t>(canonical_adjacency_mask(n, mask));
  s.key_cache.emplace(cache_key, key);
  return key;
}

// Places are numbered in order of first appearance (home first); the mask
// layout depends on the final place count, so numbering comes first.
std::int64_t day_key(Scratch& s) {
  const std::vector<NodeCode>& seq = s.sequence;
  NodeCode places[kMaxMotifNodes];
  std::size_t n = 0;
  s.place_ids.resize(seq.size());
  for (std::size_t i = 0; i < seq.size(); ++i) {
    std::size_t id = 0;
    while (id < n && !(places[id] == seq[i])) ++id;
    if (id == n) {
      // A seventh distinct place ends the day with key -1.
      if (n == kMaxMotifNodes) return -1;
      places[n++] = seq[i];
    }
    s.place_ids[i] = static_cast<std::uint8_t>(id);
  }
  std::uint64_t mask = 0;
  // An edge only records that a move happened, and repeated moves set the same bit; home always
  // has id 0, the node the canonical form keeps fixed.
  for (std::size_t i = 1; i < seq.size(); ++i) mask |= adjacency_bit(n, s.place_ids[i - 1], s.place_ids[i]);
  return motif_key(n, mask, s);
}

void process_user(const MotifColumns& c, std::size_t g, Scratch& s, std::vector<MotifResultRow>& out) {
  const std::size_t count = s.rows.size();
  s.purposes.resize(count);
  s.locations.resize(count);
  s.starts.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t r = s.rows[k];
    s.purposes[k] = c.purpose_at(g, r);
    s.locations[k] = c.locations[r];
    s.starts[k] = c.start_us[r];
  }
  const std::optional<NodeCode> home = choose_home(c, s);
  // A user with no home-purpose stay produces no rows at all.
  if (!home) return;
  std::size_t k = 0;
  while (k < count) {
    const std::int64_t day = day_of(s.starts[k]);
    // A day is a maximal run of consecutive rows with the same day_of start, so rows out of time
    // order can yield several outputs for one day.
    std::size_t e = k + 1;
    while (e < count && day_of(s.starts[e]) == day) ++e;
    auto& seq = s.sequence;
    seq.clear();
    seq.push_back(*home);
    for (std::size_t q = k; q < e; ++q) {
      // Consecutive repeats of a node collapse, so staying put adds no edge.
      const NodeCode node{s.locations[q], s.purposes[q]};
      if (!(node == seq.back())) seq.push_back(node);
    }
    // Only the purpose is checked: a day that ends at any home-purpose node gets no closing node.
    if (seq.back().purpose != c.home_purpose_code) {
      NodeCode closing = *home;
      if (e < count) {
        // A home-purpose stay starting before 03:00 in the next run closes the day in place of the
        // chosen home: work, then a 01:30 home stay elsewhere, ends the day at that stay's
        // location.
        if (time_of_day(s.starts[e]) < kThreeAm && s.purposes[e] == c.home_purpose_code)
          closing = NodeCode{s.locations[e], s.purposes[e]};
      }
      seq.push_back(closing);
    }
    out.push_back(MotifResultRow{static_cast<std::int32_t>(day), day_key(s)});
    k = e;
  }
}

}  // namespace

Result<DailyMotifColumns> compute_daily_motifs_impl(const MotifColumns& c,
                                                    std::optional<std::span<const std::size_t>> indices,
                                                    std::span<const std::size_t> ends) {
  const std::size_t n = c.locations.size();
  const bool direct = c.source == MotifColumns::PurposeSource::Direct;
  if ((direct && c.purposes.size() != n) || c.start_us.size() != n || c.end_us.size() != n ||
      (c.durations && c.durations->size() != n))
    return fail(msg::kMotifColumnLengths);
  // A Lookup source without a table is an internal failure rather than a returned error.
  if (!direct && c.lookup == nullptr) internal_failure("lookup purpose source has a table");
  if (indices) {
    if (Status s = validate_indexed_ends(n, *indices, ends); !s) return fail(s.error());
  } else {
    if (auto r = ranges_from_ends(ends); !r) return fail(r.error());
    if (!ends.empty() && ends.back() > n) return fail(msg::kEndOutsideInput);
  }
  const auto t0 = std::chrono::steady_clock::now();

  // One buffer per group, so tasks write to disjoint vectors without locking.
  std::vector<std::vector<MotifResultRow>> per_user(ends.size());
  parallel_ranges(ends.size(), 1, [&](std::size_t begin, std::size_t end) {
    // One Scratch per task, reused across the groups of its range.
    Scratch s;
    for (std::size_t g = begin; g < end; ++g) {
      const std::size_t start = g == 0 ? 0 : ends[g - 1];
      s.rows.clear();
      // The indexed layout maps each position to its row; the presorted layout uses the position
      // itself.
      for (std::size_t k = start; k < ends[g]; ++k) s.rows.push_back(indices ? (*indices)[k] : k);
      process_user(c, g, s, per_user[g]);
    }
  });

  DailyMotifColumns out;
  const std::size_t total =
      flatten_group_buffers(
          per_user, [&](std::size_t n) { size_columns(n, out.users, out.days, out.keys); },
          [&](std::size_t k, std::size_t g, std::size_t, const MotifResultRow& r) {
            out.users[k] = g;
            out.days[k] = r.day;
            out.keys[k] = r.key;
          })
          .total();
  // Timing of processing and flattening is printed to stderr only when this environment variable
  // is set.
  if (std::getenv("TRAKELO_PROFILE_MOTIFS") != nullptr) {
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "trakelo motif vorn: users=%zu outputs=%zu process_and_output=%.6fs\n", ends.size(), total,
                 secs);
  }
  return out;
}

}  // namespace trakelo
