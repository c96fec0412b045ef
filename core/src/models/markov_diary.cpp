#include "models/markov_diary.h"

#include <absl/container/flat_hash_map.h>
#include <oneapi/tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "models/diary_messages.h"
#include "utils/memory_fit.h"
#include "utils/parallel.h"

namespace trakelo {

Status check_slots_per_day(std::uint64_t slots_per_day) {
  if (slots_per_day < 1 || slots_per_day > kMaxSlotsPerDay) return fail(msg::kSlotsPerDayRange);
  return Status::success();
}

namespace {

// ---- counting ---------------------------------------------------------------------

// A maximal run of equal series values (1 = home).
struct Run {
  std::uint64_t value;
  std::uint64_t length;
};

void append_run(std::vector<Run>& runs, std::uint64_t value, std::uint64_t length) {
  if (!runs.empty() && runs.back().value == value) runs.back().length += length;
  else runs.push_back(Run{value, length});
}

// Transition counts of one or many series. A home stretch of m slots is m - 1
// home-to-home steps; they are kept as whole days plus a per-slot difference
// array, so a long stretch costs O(1) and never a value per slot. Cells are
// a dense matrix for small S, a hash map otherwise (memory follows the
// transitions seen, not S squared, per worker).
class ChainCounts {
 public:
  explicit ChainCounts(std::uint64_t slots) : S_(slots), width_(2 * slots), home_diff_(slots + 1, 0) {
    if (chain_matrix_size(slots) <= kDenseCells) dense_.assign(chain_matrix_size(slots), 0);
  }

  void add(std::uint64_t from_state, std::uint64_t to_state) {
    const std::uint64_t cell = from_state * width_ + to_state;
    if (!dense_.empty()) ++dense_[cell];
    else ++sparse_[cell];
  }

  // One home-to-home step from each of `count` consecutive slots starting at `slot`.
  void home_steps(std::uint64_t slot, std::uint64_t count) {
    home_days_ += count / S_;
    const std::uint64_t rem = count % S_;
    if (rem == 0) return;
    const std::uint64_t end = slot + rem;
    ++home_diff_[slot];
    if (end <= S_) {
      --home_diff_[end];
    } else {
      --home_diff_[S_];
      ++home_diff_[0];
      --home_diff_[end - S_];
    }
  }

  // Adds every count to `matrix` ((2S)^2 values). Counts are whole numbers far
  // below 2^53, so sums of several ChainCounts are exact in any order.
  void add_into(std::span<double> matrix) const {
    for (std::size_t c = 0; c < dense_.size(); ++c)
      if (dense_[c]) matrix[c] += static_cast<double>(dense_[c]);
    for (const auto& [cell, n] : sparse_) matrix[cell] += static_cast<double>(n);
    std::int64_t running = 0;
    for (std::uint64_t x = 0; x < S_; ++x) {
      running += home_diff_[x];
      const std::uint64_t n = home_days_ + static_cast<std::uint64_t>(running);
      if (n) matrix[(2 * x + 1) * width_ + 2 * ((x + 1) % S_) + 1] += static_cast<double>(n);
    }
  }

 private:
  static constexpr std::size_t kDenseCells = std::size_t{1} << 20;
  std::uint64_t S_;
  std::uint64_t width_;
  std::vector<std::uint64_t> dense_;
  absl::flat_hash_map<std::uint64_t, std::uint64_t> sparse_;
  std::uint64_t home_days_ = 0;
  std::vector<std::int64_t> home_diff_;
};

// The transitions of a series given as maximal runs. Position e is slot
// (shift + e) mod S. From position e: when the next value is home, one step
// to home at the next slot; otherwise the run of the next value is one stay,
// counted as a move to the elsewhere state of its last slot (a one-slot stay
// at the very end of the series is not counted).
void count_runs(std::span<const Run> runs, std::uint64_t shift, std::uint64_t S, ChainCounts& counts) {
  std::uint64_t n = 0;
  for (const Run& r : runs) n += r.length;
  if (n < 2) return;
  const std::uint64_t base = shift % S;
  auto slot = [&](std::uint64_t e) { return (base + e % S) % S; };
  std::uint64_t e = 0;
  std::size_t j = 0;
  std::uint64_t end_j = runs[0].length;  // one past the last position of run j
  while (e + 1 < n) {
    const std::uint64_t f = slot(e);
    const std::uint64_t from = 2 * f + (runs[j].value == 1 ? 1 : 0);
    const bool same = e + 1 < end_j;
    const Run& next = same ? runs[j] : runs[j + 1];
    if (next.value == 1) {
      if (same) {  // inside a home run: one step per slot up to its last position
        counts.home_steps(f, end_j - 1 - e);
        e = end_j - 1;
      } else {
        counts.add(from, 2 * ((f + 1) % S) + 1);
        e += 1;
        end_j += runs[++j].length;
      }
      continue;
    }
    if (e + 2 >= n) break;
    const std::uint64_t r = same ? end_j - (e + 1) : next.length;
    counts.add(from, 2 * ((f + r % S) % S));
    e += r;
    if (!same) end_j += runs[++j].length;
  }
}

}  // namespace

Status markov_diary_update_chain_impl(std::span<const std::uint64_t> values, std::uint64_t shift,
                                      std::span<double> counts, std::uint64_t slots_per_day) {
  if (Status s = check_slots_per_day(slots_per_day); !s) return s;
  const std::size_t cells = chain_matrix_size(slots_per_day);
  if (counts.size() < cells) return fail(msg::counts_length(cells, counts.size()));
  std::vector<Run> runs;
  for (std::uint64_t v : values) append_run(runs, v, 1);
  ChainCounts c(slots_per_day);
  count_runs(runs, shift, slots_per_day, c);
  c.add_into(counts.first(cells));
  return Status::success();
}

namespace {

template <class F>
std::vector<double> by_rows(std::span<const double> matrix, std::size_t width, F&& row_op) {
  std::vector<double> out(matrix.begin(), matrix.end());
  for (std::size_t start = 0; start < out.size(); start += width)
    row_op(std::span<double>(out).subspan(start, std::min(width, out.size() - start)));
  return out;
}

}  // namespace

std::vector<double> markov_diary_normalize_impl(std::span<const double> matrix, std::size_t width) {
  return by_rows(matrix, width, [](std::span<double> row) {
    double sum = 0.0;
    for (double v : row) sum += v;
    if (sum > 0.0)
      for (double& v : row) v /= sum;
  });
}

std::vector<double> markov_diary_build_cdf_impl(std::span<const double> matrix, std::size_t width) {
  return by_rows(matrix, width, [](std::span<double> row) {
    double running = 0.0;
    for (double& v : row) v = running += v;
  });
}

// ---- fitting ----------------------------------------------------------------------

namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Visit {
  std::uint64_t visits = 0;
  std::uint64_t first = 0;
  std::uint64_t rank = 0;
};

// Per-worker scratch of the fit, reused from individual to individual.
struct FitScratch {
  explicit FitScratch(std::uint64_t slots) : counts(slots) {}
  ChainCounts counts;
  absl::flat_hash_map<std::int64_t, Visit> visits;
  std::vector<std::int64_t> codes;
  std::vector<std::pair<std::int64_t, std::int64_t>> slot_codes;  // (absolute slot, code)
  std::vector<Run> runs;
};

// One individual's rows (ascending row order) into its slot series, counted.
void count_individual(std::span<const std::uint64_t> rows, std::span<const std::int64_t> timestamps_ns,
                      std::span<const std::int64_t> loc_codes, std::int64_t slot_ns, std::uint64_t S,
                      FitScratch& w) {
  w.visits.clear();
  w.codes.clear();
  w.slot_codes.clear();
  w.runs.clear();
  for (std::size_t p = 0; p < rows.size(); ++p) {
    const std::int64_t code = loc_codes[rows[p]];
    auto [it, inserted] = w.visits.try_emplace(code, Visit{0, p, 0});
    if (inserted) w.codes.push_back(code);
    ++it->second.visits;
    w.slot_codes.emplace_back(floor_div(timestamps_ns[rows[p]], slot_ns), code);
  }
  // Ranks: most visited first, then earliest first row, then smaller code.
  auto rank_key = [&](std::int64_t code) {
    const Visit& v = w.visits.find(code)->second;
    return std::make_tuple(~v.visits, v.first, code);
  };
  std::sort(w.codes.begin(), w.codes.end(), [&](std::int64_t a, std::int64_t b) { return rank_key(a) < rank_key(b); });
  for (std::size_t r = 0; r < w.codes.size(); ++r) w.visits.find(w.codes[r])->second.rank = r + 1;

  std::sort(w.slot_codes.begin(), w.slot_codes.end());
  const std::int64_t lo = w.slot_codes.front().first;
  std::int64_t prev_slot = 0;
  std::uint64_t prev_value = 0;
  for (std::size_t i = 0; i < w.slot_codes.size();) {
    const std::int64_t slot = w.slot_codes[i].first;
    // The slot's place: most rows in the slot, then most visits overall,
    // then earliest first row, then smaller code.
    const Visit* best = nullptr;
    std::uint64_t best_rows = 0;
    std::int64_t best_code = 0;
    while (i < w.slot_codes.size() && w.slot_codes[i].first == slot) {
      const std::int64_t code = w.slot_codes[i].second;
      std::uint64_t n = 0;
      for (; i < w.slot_codes.size() && w.slot_codes[i].first == slot && w.slot_codes[i].second == code; ++i) ++n;
      const Visit& v = w.visits.find(code)->second;
      if (!best || std::make_tuple(~n, ~v.visits, v.first, code) <
                       std::make_tuple(~best_rows, ~best->visits, best->first, best_code)) {
        best = &v;
        best_rows = n;
        best_code = code;
      }
    }
    // The previous observed slot's value holds until this slot.
    if (slot != lo) append_run(w.runs, prev_value, static_cast<std::uint64_t>(slot - prev_slot));
    prev_slot = slot;
    prev_value = best->rank;
  }
  append_run(w.runs, prev_value, 1);
  const std::int64_t s = static_cast<std::int64_t>(S);
  count_runs(w.runs, static_cast<std::uint64_t>(((lo % s) + s) % s), S, w.counts);
}

// Rows of the individuals 0 .. G-1 (uid < G), grouped by uid with rows in
// ascending order; `ends` closes each non-empty group.
struct Groups {
  std::vector<std::uint64_t> rows;
  std::vector<std::size_t> ends;
};

Groups group_rows_by_uid(std::span<const std::int64_t> uids, std::uint64_t G) {
  Groups g;
  const std::size_t n = uids.size();
  if (G <= n) {
    // Dense codes: counting sort.
    std::vector<std::size_t> offsets(G + 1, 0);
    for (std::int64_t u : uids)
      if (static_cast<std::uint64_t>(u) < G) ++offsets[static_cast<std::size_t>(u) + 1];
    for (std::size_t k = 0; k < G; ++k) {
      if (offsets[k + 1]) g.ends.push_back(offsets[k] + offsets[k + 1]);
      offsets[k + 1] += offsets[k];
    }
    g.rows.resize(offsets[G]);
    for (std::size_t r = 0; r < n; ++r) {
      const auto u = static_cast<std::uint64_t>(uids[r]);
      if (u < G) g.rows[offsets[u]++] = r;
    }
    return g;
  }
  // Codes sparser than the rows: sort what is present, never a table of G.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> keyed;
  for (std::size_t r = 0; r < n; ++r)
    if (static_cast<std::uint64_t>(uids[r]) < G) keyed.emplace_back(static_cast<std::uint64_t>(uids[r]), r);
  std::sort(keyed.begin(), keyed.end());
  g.rows.resize(keyed.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    g.rows[i] = keyed[i].second;
    if (i + 1 == keyed.size() || keyed[i + 1].first != keyed[i].first) g.ends.push_back(i + 1);
  }
  return g;
}

}  // namespace

Result<std::vector<double>> markov_diary_fit_from_arrays_impl(std::span<const std::int64_t> uids,
                                                              std::span<const std::int64_t> timestamps_ns,
                                                              std::span<const std::int64_t> loc_codes,
                                                              std::uint64_t n_individuals, std::uint64_t slots_per_day) {
  if (Status s = check_slots_per_day(slots_per_day); !s) return Error{s.error()};
  if (uids.size() != timestamps_ns.size() || uids.size() != loc_codes.size()) return fail(msg::kFitColumnLengths);
  std::int64_t max_uid = -1;
  for (std::int64_t u : uids) {
    if (u < 0) return fail(msg::kNegativeUids);
    max_uid = std::max(max_uid, u);
  }
  for (std::int64_t c : loc_codes)
    if (c < 0) return fail(msg::kNegativeLocCodes);

  const std::uint64_t S = slots_per_day;
  const std::size_t cells = chain_matrix_size(S);
  require_fits_in_memory(cells, sizeof(double));
  std::vector<double> matrix(cells, 0.0);
  if (uids.empty() || n_individuals == 0) return matrix;

  const std::int64_t slot_ns = slot_seconds(S) * 1'000'000'000;
  const std::uint64_t G = std::min(static_cast<std::uint64_t>(max_uid) + 1, n_individuals);
  const Groups groups = group_rows_by_uid(uids, G);

  oneapi::tbb::enumerable_thread_specific<FitScratch> scratch([S] { return FitScratch(S); });
  parallel_ranges(groups.ends.size(), 64, [&](std::size_t begin, std::size_t end) {
    FitScratch& w = scratch.local();
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t first = k == 0 ? 0 : groups.ends[k - 1];
      count_individual(std::span<const std::uint64_t>(groups.rows).subspan(first, groups.ends[k] - first),
                       timestamps_ns, loc_codes, slot_ns, S, w);
    }
  });
  for (const FitScratch& w : scratch) w.counts.add_into(matrix);
  const std::size_t width = 2 * S;
  return markov_diary_build_cdf_impl(markov_diary_normalize_impl(matrix, width), width);
}

// ---- generation -------------------------------------------------------------------

namespace {

// The collapsed diary, written row by row of the one-row-per-slot expansion:
// a row is kept when it lies within the diary and changes the location.
class DiaryWriter {
 public:
  DiaryWriter(std::uint64_t length, std::int64_t start_ts, std::int64_t slot_s)
      : length_(length), start_(static_cast<std::uint64_t>(start_ts)), slot_(static_cast<std::uint64_t>(slot_s)) {
    const std::size_t initial = static_cast<std::size_t>(std::min<std::uint64_t>(length, 64));
    d_.timestamps.reserve(initial);
    d_.locations.reserve(initial);
  }
  // Expansion row k has location `loc`.
  void row(std::uint64_t k, std::int32_t loc) {
    if (k >= length_ || (!d_.locations.empty() && d_.locations.back() == loc)) return;
    if (d_.locations.size() == d_.locations.capacity())
      require_fits_in_memory(2 * d_.locations.capacity(), sizeof(std::int64_t) + sizeof(std::int32_t));
    // Wrapping arithmetic: any start_ts is accepted.
    d_.timestamps.push_back(static_cast<std::int64_t>(start_ + k * slot_));
    d_.locations.push_back(loc);
  }
  Diary take() { return std::move(d_); }

 private:
  std::uint64_t length_, start_, slot_;
  Diary d_;
};

}  // namespace

Diary markov_diary_generate_impl(std::span<const double> cdf, std::uint64_t diary_length, std::int64_t start_ts,
                                 rng::Xoshiro256pp& stream, std::uint64_t slots_per_day, std::int64_t slot_length_s) {
  DiaryWriter out(diary_length, start_ts, slot_length_s);
  if (diary_length == 0) return out.take();
  const std::uint64_t S = slots_per_day;
  const std::size_t width = 2 * S;
  out.row(0, 0);
  std::uint64_t s = 0, y = 1;  // home at slot 0
  std::uint64_t t = 0;         // slots since start_ts
  std::uint64_t k = 1;         // expansion rows so far
  std::uint32_t w = 1;         // next elsewhere location
  std::uint64_t idle_home = 0;
  while (t < diary_length) {
    const std::span<const double> row = cdf.subspan((2 * s + y) * width, width);
    const double total = row[width - 1];
    std::uint64_t s2, y2;
    if (total > 0.0 && std::isfinite(total)) {
      const std::size_t next = rng::cdf_choice(stream, row);
      s2 = next / 2;
      y2 = next % 2;
      idle_home = 0;
    } else {
      s2 = (s + 1) % S;
      y2 = y;
      // S undrawn home steps in a row: every home row is empty, so the chain
      // stays home for good and no later row can change the diary.
      if (y == 1 && ++idle_home >= S) break;
      if (y == 0) idle_home = 0;
    }
    const std::uint64_t dist = s2 > s ? s2 - s : s2 + S - s;
    t = t > std::numeric_limits<std::uint64_t>::max() - dist ? std::numeric_limits<std::uint64_t>::max() : t + dist;
    if (y2 == 1) {
      out.row(k, 0);
      k += 1;
      w = 1;
    } else {
      out.row(k, static_cast<std::int32_t>(w));
      k += dist;
      ++w;
    }
    s = s2;
    y = y2;
  }
  return out.take();
}

namespace {

Status check_cdf_matrix(std::span<const double> cdf, std::uint64_t slots_per_day) {
  if (Status s = check_slots_per_day(slots_per_day); !s) return s;
  const std::size_t cells = chain_matrix_size(slots_per_day);
  if (cdf.size() < cells) return fail(msg::cdf_matrix_too_short(cells, cdf.size()));
  return Status::success();
}

}  // namespace

Result<Diary> markov_diary_generate_checked(std::span<const double> cdf, std::uint64_t diary_length,
                                            std::int64_t start_ts, std::uint64_t seed, std::uint64_t slots_per_day) {
  if (Status s = check_cdf_matrix(cdf, slots_per_day); !s) return Error{s.error()};
  rng::Xoshiro256pp stream(seed);
  return markov_diary_generate_impl(cdf, diary_length, start_ts, stream, slots_per_day, slot_seconds(slots_per_day));
}

Result<DiaryColumns> markov_diary_batch_generate_impl(std::optional<std::span<const double>> cdf,
                                                      std::uint64_t diary_length, std::int64_t start_ts,
                                                      std::uint64_t n_agents, std::uint64_t master_seed,
                                                      std::uint64_t slots_per_day) {
  if (cdf) {
    if (Status s = check_cdf_matrix(*cdf, slots_per_day); !s) return Error{s.error()};
  } else {
    if (Status s = check_slots_per_day(slots_per_day); !s) return Error{s.error()};
    // The default chain's matrix is never built, but a slot count whose
    // matrix could not be held stays refused as before.
    require_fits_in_memory(chain_matrix_size(slots_per_day), sizeof(double));
  }
  require_fits_in_memory(n_agents, sizeof(Diary) + 2 * sizeof(std::uint64_t));
  const auto agents = static_cast<std::size_t>(n_agents);
  const std::int64_t slot_s = slot_seconds(slots_per_day);
  std::vector<Diary> diaries(agents);
  if (cdf) {
    parallel_ranges(agents, 64, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        rng::Xoshiro256pp stream(rng::diary_seed(master_seed, i));
        diaries[i] = markov_diary_generate_impl(*cdf, diary_length, start_ts, stream, slots_per_day, slot_s);
      }
    });
  } else if (diary_length > 0) {
    // The default chain is home at every slot: its diary is known without
    // walking diary_length slots (which could take ages). Walking would also
    // take a unit draw of exactly 0 as a step to slot 0 elsewhere, an item
    // of weight 0 that the chain never means.
    for (Diary& d : diaries) {
      d.timestamps.assign(1, start_ts);
      d.locations.assign(1, 0);
    }
  }
  DiaryColumns out;
  out.starts.resize(agents);
  out.ends.resize(agents);
  std::uint64_t rows = 0;
  for (std::size_t i = 0; i < agents; ++i) {
    out.starts[i] = rows;
    rows += diaries[i].timestamps.size();
    out.ends[i] = rows;
  }
  require_fits_in_memory(rows, sizeof(std::int64_t) + sizeof(std::int32_t));
  out.timestamps.resize(rows);
  out.locations.resize(rows);
  parallel_ranges(agents, 256, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      std::copy(diaries[i].timestamps.begin(), diaries[i].timestamps.end(), out.timestamps.begin() + out.starts[i]);
      std::copy(diaries[i].locations.begin(), diaries[i].locations.end(), out.locations.begin() + out.starts[i]);
      diaries[i] = Diary{};
    }
  });
  return out;
}

}  // namespace trakelo
