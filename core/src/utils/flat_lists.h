// Per-group value lists flattened in group order.
#pragma once

#include <cstdint>
#include <vector>

namespace trakelo {

// Group g owns values[starts[g]..ends[g]]; one entry per group (empty groups
// included), starts[0] = 0 and starts[g + 1] = ends[g].
struct FlatGroupLists {
  std::vector<std::uint64_t> starts;
  std::vector<std::uint64_t> ends;
  std::vector<double> values;
};

}  // namespace trakelo
