// Markov activity diaries: a chain over (slot of day, home or elsewhere)
// states, counted from per-slot series, normalised into CDF rows, and
// sampled into diaries of change points.
//
// States: slot s in [0, S), type y (1 home, 0 elsewhere), index 2s + y; the
// (2S) x (2S) matrices are flattened row-major. A move to a home state means
// the next slot is spent at home; a move to an elsewhere state (s', 0) means
// a stay elsewhere that lasts until and including slot s'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "utils/random.h"
#include "utils/result.h"

namespace trakelo {

inline constexpr std::uint64_t kMaxSlotsPerDay = 86400;

// ValueError unless 1 <= S <= 86400.
Status check_slots_per_day(std::uint64_t slots_per_day);
// (2S)^2, the size of a chain matrix (S already checked).
inline std::size_t chain_matrix_size(std::uint64_t slots_per_day) { return 4 * slots_per_day * slots_per_day; }
// Whole seconds of one slot: floor(86400 / S).
inline std::int64_t slot_seconds(std::uint64_t slots_per_day) {
  return static_cast<std::int64_t>(86400 / slots_per_day);
}

// Adds the transitions of one series (one value per slot, 1 = home) to
// `counts`; position e of the series is slot (shift + e) mod S.
Status markov_diary_update_chain_impl(std::span<const std::uint64_t> values, std::uint64_t shift,
                                      std::span<double> counts, std::uint64_t slots_per_day);

// Row by row (chunks of `width`, the last possibly shorter): divide by the
// row sum when positive / replace by running sums.
std::vector<double> markov_diary_normalize_impl(std::span<const double> matrix, std::size_t width);
std::vector<double> markov_diary_build_cdf_impl(std::span<const double> matrix, std::size_t width);

// The chain fitted from observed rows, in CDF form ((2S)^2 values).
Result<std::vector<double>> markov_diary_fit_from_arrays_impl(std::span<const std::int64_t> uids,
                                                              std::span<const std::int64_t> timestamps_ns,
                                                              std::span<const std::int64_t> loc_codes,
                                                              std::uint64_t n_individuals, std::uint64_t slots_per_day);

struct Diary {
  std::vector<std::int64_t> timestamps;
  std::vector<std::int32_t> locations;  // 0 home, 1, 2, ... the stays since the last home row
};

struct DiaryColumns {
  std::vector<std::int64_t> timestamps;
  std::vector<std::int32_t> locations;
  std::vector<std::uint64_t> starts;
  std::vector<std::uint64_t> ends;
};

// `cdf` must hold at least (2S)^2 values (checked by the callers through
// check_cdf_matrix); D = slot_seconds(S).
Diary markov_diary_generate_impl(std::span<const double> cdf, std::uint64_t diary_length, std::int64_t start_ts,
                                 rng::Xoshiro256pp& stream, std::uint64_t slots_per_day, std::int64_t slot_length_s);
Result<Diary> markov_diary_generate_checked(std::span<const double> cdf, std::uint64_t diary_length,
                                            std::int64_t start_ts, std::uint64_t seed, std::uint64_t slots_per_day);

// Agent i draws from rng::diary_seed(master_seed, i); without a matrix the
// default chain (home at every slot) is used.
Result<DiaryColumns> markov_diary_batch_generate_impl(std::optional<std::span<const double>> cdf,
                                                      std::uint64_t diary_length, std::int64_t start_ts,
                                                      std::uint64_t n_agents, std::uint64_t master_seed,
                                                      std::uint64_t slots_per_day);

}  // namespace trakelo
