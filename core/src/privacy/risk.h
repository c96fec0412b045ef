// Re-identification risk of target users under eight background-knowledge
// attacks: every choice of `knowledge_length` elements of a target's data is
// an instance; the users compatible with it are its matches, and the target's
// risk is the largest 1 / matches over its instances.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "utils/result.h"

namespace trakelo {

enum class AttackKind : std::uint8_t {
  kLocation = 0,
  kSequence = 1,
  kTime = 2,
  kUniqueLocation = 3,
  kFrequency = 4,
  kProbability = 5,
  kProportion = 6,
  kHomeWork = 7,
};

// A row without a location (and a force row of a location-value attack,
// which stands for no single row).
inline constexpr std::uint64_t kNoLocation = ~std::uint64_t{0};
inline constexpr std::size_t kNoRow = ~std::size_t{0};

struct PrivacyRiskInput {
  std::span<const double> lat, lng;
  std::optional<std::span<const std::uint32_t>> time_keys;
  std::optional<std::span<const std::size_t>> indices;
  std::span<const std::size_t> ends;
  std::span<const std::size_t> targets;
  AttackKind attack = AttackKind::kLocation;
  std::uint64_t knowledge_length = 0;
  double tolerance = 0.0;
  bool force_instances = false;
  std::span<const std::uint8_t> valid_rows;
  std::span<const std::uint64_t> location_ids;
};

// Without force_instances only user_indices and risks are filled; with it
// only the other seven, one entry per element of every matched instance.
struct PrivacyRiskOutput {
  std::vector<std::uint64_t> user_indices;
  std::vector<double> risks;
  std::vector<double> force_lats, force_lngs;
  std::vector<std::uint64_t> row_indices, force_user_indices, instances, elems;
  std::vector<double> probs;
};

// Checks in order (knowledge length, column lengths, ends, indices), then the
// H3 validity of every user's location under the location-value attacks;
// the first failure is the message. Targets are assessed on the pool and
// gathered in target order.
Result<PrivacyRiskOutput> privacy_assess_risk_impl(const PrivacyRiskInput& in);

}  // namespace trakelo
