/*
 * Scores how uniquely each target user's location data singles them out among all users. Rows are
 * gathered per user into dense location (or location-time) codes, the location-value attacks
 * collapse each user to distinct locations with counts or shares, and index_entries builds sorted
 * per-user key lists plus per-key user postings. A read-only Matcher then walks every k-element
 * combination of a target's elements and counts compatible users through the rarest key's
 * postings. It reports either the best 1 / matches per target or one force row per element of each
 * matched instance. The steps must run in the order privacy_assess_risk_impl calls them, since
 * each rewrites UserData fields that the next one reads.
 */
#include "privacy/risk.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "privacy/messages.h"
#include "utils/h3/h3.h"
#include "utils/memory_fit.h"
#include "utils/parallel.h"

namespace trakelo {

namespace {

// The attacks from kUniqueLocation onward compare per-location values instead of raw observations;
// this test relies on the enum's numeric order.
bool value_form(AttackKind a) { return a >= AttackKind::kUniqueLocation; }

Status check_inputs(const PrivacyRiskInput& in) {
  const std::size_t n = in.lat.size();
  if (in.knowledge_length == 0) return fail(msg::kKnowledgeLengthZero);
  if (in.lng.size() != n) return fail(msg::kLatLonLength);
  if (in.time_keys && in.time_keys->size() != n) return fail(msg::kTimeKeysLength);
  if (in.valid_rows.size() != n) return fail(msg::kValidRowsLength);
  if (in.location_ids.size() != n) return fail(msg::kLocationIdsLength);
  // ends are non-decreasing and each at most the number of addressable positions (the indices
  // length when indices is given, else the row count); ends {3, 3, 7} over 7 rows gives users of
  // 3, 0 and 4 positions.
  const std::size_t bound = in.indices ? in.indices->size() : n;
  std::size_t prev = 0;
  for (const std::size_t e : in.ends) {
    if (e < prev) return fail(msg::kEndsNotMonotonic);
    if (e > bound) return fail(msg::kPrivacyEndOutsideInput);
    prev = e;
  }
  if (in.indices)
    for (const std::size_t r : *in.indices)
      if (r >= n) return fail(msg::kIndexOutsideCoords);
  return Status::success();
}

// Dense 32-bit numbers for 64-bit keys in order of first appearance.
class DenseKeys {
 public:
  // Returns the key's existing code or the next free one, so keys 50, 7, 50 get 0, 1, 0; a new key
  // arriving once the table holds the largest u32 count of keys raises std::length_error.
  std::uint32_t code(std::uint64_t key) {
    auto [it, added] = map_.try_emplace(key, static_cast<std::uint32_t>(keys_.size()));
    if (added) {
      if (keys_.size() >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error(msg::kTooManyPrivacyKeys);
      keys_.push_back(key);
    }
    return it->second;
  }
  const std::vector<std::uint64_t>& keys() const { return keys_; }

 private:
  absl::flat_hash_map<std::uint64_t, std::uint32_t> map_;
  std::vector<std::uint64_t> keys_;
};

// Per-user lists, flattened: user g owns [start[g], start[g + 1]).
template <class T>
std::span<const T> user_slice(const std::vector<T>& v, const std::vector<std::size_t>& start, std::size_t g) {
  return {v.data() + start[g], start[g + 1] - start[g]};
}

// What an instance is made of: each user's elements in order (observations,
// or distinct locations with their values), and for lookups the user's
// distinct keys ascending with their counts or values.
struct UserData {
  // elem_start[g] to elem_start[g + 1] bound user g's elements in every elem_* column; after
  // location_values these columns hold one element per kept location instead of one per
  // observation.
  std::vector<std::size_t> elem_start;
  std::vector<std::uint32_t> elem_key;  // dense location, or dense location-time pair (time attack)
  std::vector<std::uint32_t> elem_loc;  // dense location
  std::vector<std::size_t> elem_row;    // row, kNoRow in the location-value form
  std::vector<double> elem_value;       // location-value form
  // entry_* columns are laid out like elem_*, one entry per distinct key of a user, sorted by key
  // so matches_user can binary-search them.
  std::vector<std::size_t> entry_start;
  std::vector<std::uint32_t> entry_key;
  std::vector<std::uint64_t> entry_count;
  std::vector<double> entry_value;
  // Users holding each key, ascending: the only users an instance holding
  // that key can match.
  std::vector<std::size_t> posting_start;
  std::vector<std::size_t> posting_user;
  std::vector<std::uint64_t> loc_ids;  // dense location -> location id
  std::vector<std::pair<double, double>> centres;  // dense location -> cell centre (degrees)
  // Number of distinct values elem_key can take; it sizes the posting index, so every elem_key
  // must stay below it.
  std::size_t key_count = 0;
};

// Every user's valid observations in position order (dense location, row,
// dense key).
void gather_observations(const PrivacyRiskInput& in, UserData& d) {
  const std::size_t users = in.ends.size();
  DenseKeys locs, pairs;
  d.elem_start.assign(users + 1, 0);
  std::size_t prev = 0;
  for (std::size_t g = 0; g < users; ++g) {
    const std::size_t end = in.ends[g];
    for (std::size_t p = prev; p < end; ++p) {
      // Position p of user g maps to a row through indices when present, otherwise it is the row
      // itself.
      const std::size_t r = in.indices ? (*in.indices)[p] : p;
      const std::uint64_t id = in.location_ids[r];
      // Invalid, non-finite or location-less rows leave no element, but their user keeps its slot,
      // possibly with zero elements.
      if (!in.valid_rows[r] || !std::isfinite(in.lat[r]) || !std::isfinite(in.lng[r]) || id == kNoLocation) continue;
      const std::uint32_t loc = locs.code(id);
      d.elem_loc.push_back(loc);
      d.elem_row.push_back(r);
      if (in.attack == AttackKind::kTime) {
        const std::uint32_t t = in.time_keys ? (*in.time_keys)[r] : 0;
        // Time keys pack the dense location in the high 32 bits and the time key in the low 32, so
        // one place at two times gives two keys; without time_keys every time is 0 and each pair
        // stands for its location alone.
        d.elem_key.push_back(pairs.code((std::uint64_t{loc} << 32) | t));
      } else {
        d.elem_key.push_back(loc);
      }
    }
    prev = end;
    d.elem_start[g + 1] = d.elem_loc.size();
  }
  d.loc_ids = locs.keys();
  // key_count matches the code space held in elem_key: distinct pairs for the time attack,
  // distinct locations otherwise.
  d.key_count = in.attack == AttackKind::kTime ? pairs.keys().size() : d.loc_ids.size();
}

// Centres of every location (NaN where an id is not a cell); false when a
// location-value attack meets an id that is not a cell.
bool locate_cells(UserData& d, bool required) {
  const std::size_t n = d.loc_ids.size();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // Ids that are not cells keep NaN centres, so their force rows carry NaN coordinates; ok records
  // each such failure for the required case.
  d.centres.assign(n, {nan, nan});
  std::vector<std::uint8_t> ok(n, 1);
  parallel_chunks(n, h3::kBatchChunk, [&](std::size_t, std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      if (auto c = h3::cell_centre(d.loc_ids[i]))
        d.centres[i] = *c;
      else
        ok[i] = 0;
    }
  });
  // Failures count only when `required`; otherwise the call returns true.
  return !required || std::all_of(ok.begin(), ok.end(), [](std::uint8_t v) { return v != 0; });
}

// Location-value form: each user's distinct locations with their visit
// counts, ordered by count (ascending; descending for home_work, which keeps
// the two most visited), then by centre latitude and longitude (IEEE total
// order), then by id; values per attack.
void location_values(AttackKind attack, UserData& d) {
  const std::size_t users = d.elem_start.size() - 1;
  std::vector<std::size_t> start(users + 1, 0);
  std::vector<std::uint32_t> loc;
  std::vector<double> value;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> counts;
  std::vector<std::uint32_t> scratch;
  const bool descending = attack == AttackKind::kHomeWork;
  for (std::size_t g = 0; g < users; ++g) {
    auto locs = user_slice(d.elem_loc, d.elem_start, g);
    scratch.assign(locs.begin(), locs.end());
    // Sorting the user's location codes groups equal codes into runs whose lengths are visit
    // counts: A, B, A, C, C, C gives (A, 2), (B, 1), (C, 3).
    std::sort(scratch.begin(), scratch.end());
    counts.clear();
    for (std::size_t i = 0; i < scratch.size();) {
      std::size_t j = i;
      while (j < scratch.size() && scratch[j] == scratch[i]) ++j;
      counts.emplace_back(scratch[i], j - i);
      i = j;
    }
    // Ties are broken by centre and then id, so the order does not depend on dense codes;
    // std::strong_order gives doubles a total order. The example above sorts to B1, A2, C3, or for
    // home_work to C3, A2, B1 before truncation to C3, A2.
    std::sort(counts.begin(), counts.end(), [&](const auto& a, const auto& b) {
      if (a.second != b.second) return descending ? a.second > b.second : a.second < b.second;
      const auto& ca = d.centres[a.first];
      const auto& cb = d.centres[b.first];
      if (auto c = std::strong_order(ca.first, cb.first); c != 0) return c < 0;
      if (auto c = std::strong_order(ca.second, cb.second); c != 0) return c < 0;
      return d.loc_ids[a.first] < d.loc_ids[b.first];
    });
    if (descending && counts.size() > 2) counts.resize(2);
    std::uint64_t total = 0;
    for (const auto& c : counts) total += c.second;
    for (const auto& c : counts) {
      loc.push_back(c.first);
      // Probability stores each location's share of the kept visits (1/6, 2/6, 3/6 in the
      // example); every other location-value attack stores the raw count.
      value.push_back(attack == AttackKind::kProbability ? static_cast<double>(c.second) / static_cast<double>(total)
                                                         : static_cast<double>(c.second));
    }
    start[g + 1] = loc.size();
  }
  d.elem_start = std::move(start);
  // elem_key is copied before loc is moved into elem_loc, so both columns hold the same dense
  // location codes; elem_row marks that no single row backs these elements.
  d.elem_key = loc;
  d.elem_loc = std::move(loc);
  d.elem_value = std::move(value);
  d.elem_row.assign(d.elem_loc.size(), kNoRow);
}

// Each user's distinct keys ascending (with counts, or values), and for each
// key the users that hold it.
void index_entries(bool values, UserData& d) {
  const std::size_t users = d.elem_start.size() - 1;
  d.entry_start.assign(users + 1, 0);
  std::vector<std::pair<std::uint32_t, double>> scratch;
  for (std::size_t g = 0; g < users; ++g) {
    const std::size_t b = d.elem_start[g], e = d.elem_start[g + 1];
    scratch.clear();
    // Each value travels with its key; in the location-value form a user's keys are already
    // distinct, so every run below has length 1.
    for (std::size_t i = b; i < e; ++i) scratch.emplace_back(d.elem_key[i], values ? d.elem_value[i] : 0.0);
    std::sort(scratch.begin(), scratch.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (std::size_t i = 0; i < scratch.size();) {
      std::size_t j = i;
      while (j < scratch.size() && scratch[j].first == scratch[i].first) ++j;
      d.entry_key.push_back(scratch[i].first);
      // entry_count is the run length, i.e. how often the user holds the key; entry_value takes
      // the run's first value.
      d.entry_count.push_back(j - i);
      d.entry_value.push_back(scratch[i].second);
      i = j;
    }
    d.entry_start[g + 1] = d.entry_key.size();
  }
  // Postings are built by counting sort: count users per key, prefix-sum the counts into offsets,
  // then fill by ascending user so each key's list comes out sorted.
  d.posting_start.assign(d.key_count + 1, 0);
  for (const std::uint32_t k : d.entry_key) ++d.posting_start[k + 1];
  for (std::size_t k = 0; k < d.key_count; ++k) d.posting_start[k + 1] += d.posting_start[k];
  d.posting_user.resize(d.entry_key.size());
  std::vector<std::size_t> fill(d.posting_start.begin(), d.posting_start.end() - 1);
  for (std::size_t g = 0; g < users; ++g)
    for (std::size_t i = d.entry_start[g]; i < d.entry_start[g + 1]; ++i) d.posting_user[fill[d.entry_key[i]]++] = g;
}

struct ForceRow {
  std::uint32_t loc;
  std::size_t row;
  std::uint64_t instance, elem;
  double prob;
};

// Elements in one instance of target t (0 when t is skipped).
std::size_t instance_size(const UserData& d, AttackKind attack, std::uint64_t knowledge_length, std::size_t t) {
  // Targets beyond the user count are skipped, not rejected.
  if (t >= d.elem_start.size() - 1) return 0;
  const std::size_t m = d.elem_start[t + 1] - d.elem_start[t];
  // home_work ignores knowledge_length and uses all (at most two) of the target's locations; the
  // others take min(m, knowledge_length), so 3 elements with knowledge 5 give one 3-element
  // instance, and 0 elements give 0.
  return attack == AttackKind::kHomeWork ? m : static_cast<std::size_t>(std::min<std::uint64_t>(m, knowledge_length));
}

// C(m, k), saturating at the largest u64.
std::uint64_t combinations(std::uint64_t m, std::uint64_t k) {
  // Needs k <= m, which instance_size ensures. The loop runs over the smaller of k and m - k in
  // 128 bits, and each division is exact because c * (m - i) equals C(m, i + 1) * (i + 1); C(5, 2)
  // goes 5, then 5 * 4 / 2 = 10.
  k = std::min(k, m - k);
  unsigned __int128 c = 1;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (std::uint64_t i = 0; i < k; ++i) {
    c = c * (m - i) / (i + 1);  // exact: a product of i + 1 consecutive numbers
    if (c > kMax) return kMax;
  }
  return static_cast<std::uint64_t>(c);
}

// Force rows: every element of every instance (each instance is matched at
// least by its own target unless the tolerance excludes it). An output that
// could never be held is refused before any matching.
void require_force_rows_fit(const PrivacyRiskInput& in, const UserData& d) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = 0;
  // Each target adds C(m, k) instances of k rows; any overflow pins total at the largest u64 and
  // ends the sum.
  for (const std::size_t t : in.targets) {
    const std::size_t k = instance_size(d, in.attack, in.knowledge_length, t);
    if (k == 0) continue;
    const std::uint64_t m = d.elem_start[t + 1] - d.elem_start[t];
    std::uint64_t rows;
    if (__builtin_mul_overflow(combinations(m, k), std::uint64_t{k}, &rows) ||
        __builtin_add_overflow(total, rows, &total))
      total = kMax;
    if (total == kMax) break;
  }
  // Seven output columns plus the per-target row while it is gathered.
  require_fits_in_memory(total, 7 * sizeof(std::uint64_t) + sizeof(ForceRow));
}

struct Need {
  std::uint32_t key;
  std::uint64_t count;
  double value;
};

struct TargetResult {
  double risk = 0.0;
  std::vector<ForceRow> rows;
};

class Matcher {
 public:
  Matcher(const PrivacyRiskInput& in, const UserData& d)
      : in_(in), d_(d), lo_(1.0 - in.tolerance), hi_(1.0 + in.tolerance) {}

  TargetResult assess(std::size_t t) const {
    TargetResult out;
    const std::size_t users = d_.elem_start.size() - 1;
    if (t >= users) return out;
    const std::size_t base = d_.elem_start[t];
    const std::size_t m = d_.elem_start[t + 1] - base;
    const std::size_t k = instance_size(d_, in_.attack, in_.knowledge_length, t);
    if (k == 0) return out;
    // Instances are the k-element combinations of positions, generated one
    // at a time in lexicographic order.
    std::vector<std::size_t> pos(k);
    for (std::size_t i = 0; i < k; ++i) pos[i] = i;
    // Scratch, and with it the remembered match counts, belongs to this call alone, so concurrent
    // assess calls share only the read-only input and UserData.
    Scratch s;
    // Instances are numbered from 1 in generation order, the number reported in force rows.
    for (std::uint64_t instance = 1;; ++instance) {
      const std::size_t matches = count_matches(base, pos, s);
      if (matches > 0) {
        // A passing target counts itself among the matches, so p is at most 1; an instance matched
        // by nobody adds neither rows nor risk.
        const double p = 1.0 / static_cast<double>(matches);
        if (in_.force_instances) {
          for (std::size_t e = 0; e < k; ++e) {
            const std::size_t i = base + pos[e];
            // Probability rows carry the element's own visit share; every other attack carries the
            // instance's 1 / matches.
            const double prob = in_.attack == AttackKind::kProbability ? d_.elem_value[i] : p;
            out.rows.push_back({d_.elem_loc[i], d_.elem_row[i], instance, e + 1, prob});
          }
        } else if (p > out.risk) {
          out.risk = p;
          if (out.risk >= 1.0) break;  // no instance can do better
        }
      }
      // Next combination: find the rightmost position that can still move up, bump it and reset
      // the positions after it. With m = 4 and k = 2 this gives (0,1), (0,2), (0,3), (1,2), (1,3),
      // (2,3), after which no position can move and the loop ends.
      std::size_t i = k;
      while (i > 0 && pos[i - 1] == m - k + (i - 1)) --i;
      if (i == 0) break;
      ++pos[i - 1];
      for (std::size_t j = i; j < k; ++j) pos[j] = pos[j - 1] + 1;
    }
    return out;
  }

 private:
  // Observations of one target repeat their locations, so many instances
  // are equal (the same multiset, or the same sequence): their match counts
  // are remembered, for a bounded number of short instances per target.
  static constexpr std::size_t kRememberedInstances = std::size_t{1} << 14;
  // Keys longer than this many bytes are not stored, which together with kRememberedInstances
  // bounds one target's table.
  static constexpr std::size_t kRememberedKeyBytes = 256;
  struct Scratch {
    std::vector<Need> needs;
    std::vector<std::uint32_t> sequence;
    std::string key;
    absl::flat_hash_map<std::string, std::size_t> known;
  };

  // Builds the instance's needs sorted by key, then looks up or computes how many users match it;
  // the sequence attack also keeps the keys in position order.
  std::size_t count_matches(std::size_t base, const std::vector<std::size_t>& pos, Scratch& s) const {
    const bool values = value_form(in_.attack);
    std::vector<Need>& needs = s.needs;
    std::vector<std::uint32_t>& sequence = s.sequence;
    needs.clear();
    sequence.clear();
    for (const std::size_t p : pos) {
      const std::size_t i = base + p;
      needs.push_back({d_.elem_key[i], 1, values ? d_.elem_value[i] : 0.0});
      if (in_.attack == AttackKind::kSequence) sequence.push_back(d_.elem_key[i]);
    }
    std::sort(needs.begin(), needs.end(), [](const Need& a, const Need& b) { return a.key < b.key; });
    // Duplicate keys merge into one need with a count: locations A, B, A become (A, 2), (B, 1).
    if (!values) {  // observation form: a location multiset
      std::size_t w = 0;
      for (std::size_t r = 0; r < needs.size(); ++r) {
        if (w > 0 && needs[w - 1].key == needs[r].key)
          ++needs[w - 1].count;
        else
          needs[w++] = needs[r];
      }
      needs.resize(w);
      s.key.clear();
      // Sequence memo keys are the ordered keys, since order matters to that rule; the multiset
      // attacks use the sorted (key, count) pairs, so instances differing only in order share one
      // entry.
      if (in_.attack == AttackKind::kSequence) {
        s.key.append(reinterpret_cast<const char*>(sequence.data()), sequence.size() * sizeof(std::uint32_t));
      } else {
        for (const Need& n : needs) {
          s.key.append(reinterpret_cast<const char*>(&n.key), sizeof n.key);
          s.key.append(reinterpret_cast<const char*>(&n.count), sizeof n.count);
        }
      }
      if (auto it = s.known.find(s.key); it != s.known.end()) return it->second;
      const std::size_t matches = scan_candidates(needs, sequence, 0.0);
      // Lookups continue once the table is full; only new entries stop being stored.
      if (s.known.size() < kRememberedInstances && s.key.size() <= kRememberedKeyBytes)
        s.known.emplace(s.key, matches);
      return matches;
    }
    // Value-form instances are not remembered; inst_max is the largest instance value, which the
    // proportion rule divides by.
    double inst_max = 0.0;
    for (const Need& n : needs)
      if (n.value > inst_max) inst_max = n.value;
    return scan_candidates(needs, sequence, inst_max);
  }

  std::size_t scan_candidates(const std::vector<Need>& needs, const std::vector<std::uint32_t>& sequence,
                              double inst_max) const {
    // Every rule requires each instance key at the candidate: only the users
    // holding the rarest one can match.
    std::uint32_t rare = needs.front().key;
    // needs is never empty since k > 0; picking the key with the fewest postings keeps the
    // candidate list shortest, and users lacking it fail every rule.
    for (const Need& n : needs)
      if (postings(n.key) < postings(rare)) rare = n.key;
    std::size_t matches = 0;
    for (std::size_t q = d_.posting_start[rare]; q < d_.posting_start[rare + 1]; ++q)
      matches += matches_user(d_.posting_user[q], needs, sequence, inst_max);
    return matches;
  }

  std::size_t postings(std::uint32_t key) const { return d_.posting_start[key + 1] - d_.posting_start[key]; }

  bool matches_user(std::size_t u, const std::vector<Need>& needs, const std::vector<std::uint32_t>& sequence,
                    double inst_max) const {
    // Greedy subsequence test over the user's observations in order: [A, B] matches A, C, B but
    // not B, A, and a repeated key must occur that many times.
    if (in_.attack == AttackKind::kSequence) {
      std::size_t j = 0;
      for (const std::uint32_t loc : user_slice(d_.elem_key, d_.elem_start, u))
        if (j < sequence.size() && loc == sequence[j]) ++j;
      return j == sequence.size();
    }
    const std::size_t b = d_.entry_start[u], e = d_.entry_start[u + 1];
    const std::uint32_t* keys = d_.entry_key.data();
    double cand_max = 0.0;
    for (const Need& n : needs) {
      // Every other rule first requires each needed key among the user's sorted entries.
      const std::uint32_t* it = std::lower_bound(keys + b, keys + e, n.key);
      if (it == keys + e || *it != n.key) return false;
      const std::size_t at = static_cast<std::size_t>(it - keys);
      switch (in_.attack) {
        case AttackKind::kLocation:
        case AttackKind::kTime:
          // Location and time attacks need the user to hold each key at least as often as the
          // instance does.
          if (d_.entry_count[at] < n.count) return false;
          break;
        case AttackKind::kFrequency:
        case AttackKind::kProbability: {
          const double c = d_.entry_value[at];
          if (!(lo_ * c <= n.value && n.value <= hi_ * c)) return false;
          break;
        }
        case AttackKind::kProportion:
          // cand_max is taken over the user's values at the instance's keys only, not over all of
          // the user's locations.
          if (d_.entry_value[at] > cand_max) cand_max = d_.entry_value[at];
          break;
        // kUniqueLocation and kHomeWork need only the keys to be present.
        default:
          break;
      }
    }
    if (in_.attack != AttackKind::kProportion) return true;
    // Shares are each value over its side's maximum: instance A=4, B=2 and candidate A=8, B=4 both
    // give 1 and 0.5, so they match even at zero tolerance.
    if (!(inst_max > 0.0 && cand_max > 0.0)) return false;
    for (const Need& n : needs) {
      const std::uint32_t* it = std::lower_bound(keys + b, keys + e, n.key);
      const double cand_share = d_.entry_value[static_cast<std::size_t>(it - keys)] / cand_max;
      const double inst_share = n.value / inst_max;
      if (!(lo_ * cand_share <= inst_share && inst_share <= hi_ * cand_share)) return false;
    }
    return true;
  }

  // Held by reference, so a Matcher must not outlive the input or the UserData, which nothing
  // changes while targets are assessed.
  const PrivacyRiskInput& in_;
  const UserData& d_;
  const double lo_, hi_;
};

}  // namespace

Result<PrivacyRiskOutput> privacy_assess_risk_impl(const PrivacyRiskInput& in) {
  if (Status s = check_inputs(in); !s) return fail(s.error());
  UserData d;
  gather_observations(in, d);
  const bool values = value_form(in.attack);
  // Centres order the location values and give force rows their coordinates; only the
  // location-value attacks turn a non-cell id into a failure.
  if (values || in.force_instances) {
    if (!locate_cells(d, values)) return fail(msg::kPrivacyInvalidCell);
  }
  if (values) location_values(in.attack, d);
  // elem_key now holds dense location codes, so the posting index is sized by the number of
  // locations.
  if (values) d.key_count = d.loc_ids.size();
  index_entries(values, d);
  // The size of the force output is checked before any matching starts.
  if (in.force_instances) require_force_rows_fit(in, d);

  const Matcher matcher(in, d);
  std::vector<TargetResult> per_target(in.targets.size());
  // Each result is stored at its target's position, so the output follows target order whatever
  // order the pool runs in.
  parallel_each(in.targets.size(), [&](std::size_t i) { per_target[i] = matcher.assess(in.targets[i]); });

  PrivacyRiskOutput out;
  if (!in.force_instances) {
    for (std::size_t i = 0; i < per_target.size(); ++i) {
      // Targets that matched nobody, had no elements or lay outside the users are left out of the
      // risk output.
      if (per_target[i].risk > 0.0) {
        out.user_indices.push_back(in.targets[i]);
        out.risks.push_back(per_target[i].risk);
      }
    }
    return out;
  }
  std::size_t total = 0;
  for (const TargetResult& r : per_target) total += r.rows.size();
  out.force_lats.reserve(total);
  out.force_lngs.reserve(total);
  out.row_indices.reserve(total);
  out.force_user_indices.reserve(total);
  out.instances.reserve(total);
  out.elems.reserve(total);
  out.probs.reserve(total);
  for (std::size_t i = 0; i < per_target.size(); ++i) {
    for (const ForceRow& f : per_target[i].rows) {
      out.force_lats.push_back(d.centres[f.loc].first);
      out.force_lngs.push_back(d.centres[f.loc].second);
      // The row marker of location-value elements becomes kNoLocation in the u64 column.
      out.row_indices.push_back(f.row == kNoRow ? kNoLocation : f.row);
      out.force_user_indices.push_back(in.targets[i]);
      out.instances.push_back(f.instance);
      out.elems.push_back(f.elem);
      out.probs.push_back(f.prob);
    }
    // Each target's rows are released once copied, lowering peak memory.
    std::vector<ForceRow>().swap(per_target[i].rows);
  }
  return out;
}

}  // namespace trakelo
