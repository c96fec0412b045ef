// The radiation model of trips between locations: per active origin, the
// probability of each other location given the relevance of the locations
// nearer to the origin, with the finite-size correction; as the full entry
// list, as positive values, and as trips drawn from a seeded stream.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "models/positive_entries.h"
#include "utils/result.h"
#include "utils/uninit_vector.h"

namespace trakelo {

// Every active origin (relevance not <= 0) in ascending order, each with its
// n - 1 destinations nearest first (ties in ascending index).
struct RadiationEntries {
  UninitVector<std::uint32_t> origins;
  UninitVector<std::uint32_t> destinations;
  UninitVector<double> probabilities;
};

Result<RadiationEntries> model_radiation_probabilities_impl(std::span<const double> latitudes,
                                                            std::span<const double> longitudes,
                                                            std::span<const double> relevances,
                                                            std::span<const double> tot_outflows);

// The entries with a value above 0: the probability, or with `flows` the
// expected trips tot_outflows[origin] * probability rounded half away from 0.
PositiveEntries<std::uint32_t> radiation_values(const RadiationEntries& entries,
                                                std::span<const double> tot_outflows, bool flows);

// Trips drawn per entry: one unit draw per trip from one stream seeded with
// `seed`, origins in order, trips tot_outflows[origin] (negative and NaN
// taken as 0, truncated). Infinite outflows are refused before any draw.
Result<std::vector<std::uint64_t>> model_radiation_sample_flows_impl(const RadiationEntries& entries,
                                                                     std::span<const double> tot_outflows,
                                                                     std::uint64_t seed);

// The entries that received at least one trip, counts as floats.
PositiveEntries<std::uint32_t> sampled_radiation_flows(const RadiationEntries& entries,
                                                       std::span<const std::uint64_t> counts);

}  // namespace trakelo
