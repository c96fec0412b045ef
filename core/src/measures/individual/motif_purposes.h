// Discovery and encoding of purpose strings (one string column in chunks)
// into 16-bit codes numbered by first appearance, nulls sharing one code.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/arrow_column.h"

namespace trakelo {

inline constexpr std::size_t kMaxPurposeValues = 65534;
inline constexpr std::uint16_t kNoHomePurpose = 65535;

// Each distinct non-null string with its first global row position, and the
// first global position of a null row.
struct PurposeDiscovery {
  absl::flat_hash_map<std::string, std::uint64_t> first;
  std::optional<std::uint64_t> first_null;
};

// Folds `other` into `into`, keeping the smaller position of every value.
void merge_purpose_discovery(PurposeDiscovery& into, PurposeDiscovery&& other);

// `chunk` must be a Utf8, LargeUtf8 or Utf8View column; `base` is the global
// position of its first row.
PurposeDiscovery discover_purposes(const ColumnView& chunk, std::uint64_t base);

struct PurposeCodeTable {
  absl::flat_hash_map<std::string, std::uint16_t> codes;
  std::optional<std::uint16_t> null_code;
  std::size_t size() const { return codes.size() + (null_code ? 1 : 0); }
};

// Codes by ascending first position; nullopt when there are more than
// kMaxPurposeValues distinct values (null included).
std::optional<PurposeCodeTable> purpose_code_table(PurposeDiscovery&& discovery);

// The codes of the chunk's rows written to `out` (one per row).
void encode_purpose_chunk(const ColumnView& chunk, const PurposeCodeTable& table, std::uint16_t* out);

}  // namespace trakelo
