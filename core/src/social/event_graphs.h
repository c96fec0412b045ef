// Daily co-presence graphs from presence records, their aggregation into one
// weighted graph, and the argument checks of the functions that take
// presence records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "social/pairs.h"
#include "utils/result.h"

namespace trakelo::social {

inline constexpr std::int64_t kDayMs = 86'400'000;

// One pair set per UTC day from the earliest start's day to the latest end's
// day; two users pair on a day when they overlap at one location for at
// least min_contact_ms. Callers guarantee equal lengths and min_contact_ms >= 1.
TemporalEvents event_graphs(std::span<const std::uint32_t> users, std::span<const std::uint32_t> locations,
                            std::span<const std::int64_t> starts_ms, std::span<const std::int64_t> ends_ms,
                            std::int64_t min_contact_ms);

// The checks of recast_event_graphs after its columns are read.
Status validate_event_args(std::size_t users, std::size_t locations, std::span<const std::int64_t> starts_ms,
                           std::span<const std::int64_t> ends_ms, std::int64_t min_contact_ms);
// The checks of recast_classify and recast_validate, in their order.
Status validate_recast_args(std::size_t users, std::size_t locations, std::span<const std::int64_t> starts_ms,
                            std::span<const std::int64_t> ends_ms, std::int64_t min_contact_ms, double p_rnd,
                            std::uint64_t replicas);

// Offsets of a windowed edge set: first 0, last edge_count, non-decreasing,
// and (when windows is given) windows + 1 entries.
bool offsets_well_formed(std::span<const std::uint64_t> offsets, std::size_t edge_count);

// Aggregation of a windowed edge set as listed (reversed, repeated and
// self pairs count under their (min, max) key); weights count / max(W, 1).
WeightedEdges<double> aggregate_flat_events(std::span<const std::uint64_t> offsets,
                                            std::span<const std::uint32_t> edge_from,
                                            std::span<const std::uint32_t> edge_to);

}  // namespace trakelo::social
