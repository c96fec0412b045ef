// Daily motifs: per user and per run of stays on one UTC day, the canonical
// key of the day's graph of places (location, purpose) anchored at home.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "utils/result.h"

namespace trakelo {

inline constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

// (user index low 32 bits, location code) -> purpose code.
using PurposeLookup = absl::flat_hash_map<std::uint64_t, std::uint16_t>;
inline std::uint64_t purpose_lookup_key(std::uint32_t user, std::uint32_t location) {
  return (static_cast<std::uint64_t>(user) << 32) | location;
}

struct MotifColumns {
  enum class PurposeSource { Direct, Lookup };
  PurposeSource source = PurposeSource::Direct;
  std::uint16_t unmatched_purpose_code = 0;
  std::span<const std::uint16_t> purposes;  // Direct: one per row
  const PurposeLookup* lookup = nullptr;    // Lookup
  std::span<const std::uint32_t> locations;
  std::span<const std::int64_t> start_us;
  std::span<const std::int64_t> end_us;
  std::optional<std::span<const double>> durations;
  std::uint16_t home_purpose_code = 0;

  std::uint16_t purpose_at(std::size_t user, std::size_t row) const {
    if (source == PurposeSource::Direct) return purposes[row];
    auto it = lookup->find(purpose_lookup_key(static_cast<std::uint32_t>(user), locations[row]));
    return it == lookup->end() ? unmatched_purpose_code : it->second;
  }
};

struct DailyMotifColumns {
  std::vector<std::uint64_t> users;
  std::vector<std::int32_t> days;
  std::vector<std::int64_t> keys;
};

// With `indices` the groups follow the indexed layout over it, otherwise the
// presorted layout over the rows.
Result<DailyMotifColumns> compute_daily_motifs_impl(const MotifColumns& columns,
                                                    std::optional<std::span<const std::size_t>> indices,
                                                    std::span<const std::size_t> ends);

}  // namespace trakelo
