// Sparse results of the models: the entries of a long list whose value is
// greater than 0 (zeros, negatives and NaN dropped), in list order. Counted
// per fixed chunk on the pool, then filled at each chunk's offset, so the
// order never depends on threads.
#pragma once

#include <cstddef>
#include <vector>

#include "utils/parallel.h"
#include "utils/uninit_vector.h"

namespace trakelo {

template <class Index>
struct PositiveEntries {
  UninitVector<Index> origins;
  UninitVector<Index> destinations;
  UninitVector<double> values;
};

// value(k), origin(k) and destination(k) for k in [0, count).
template <class Index, class Value, class Origin, class Destination>
PositiveEntries<Index> keep_positive(std::size_t count, Value&& value, Origin&& origin, Destination&& destination) {
  constexpr std::size_t kChunk = 1 << 15;
  const std::size_t chunks = ceil_div(count, kChunk);
  std::vector<std::size_t> starts(chunks + 1, 0);
  parallel_chunks(count, kChunk, [&](std::size_t c, std::size_t b, std::size_t e) {
    std::size_t kept = 0;
    for (std::size_t k = b; k < e; ++k) kept += value(k) > 0.0;
    starts[c + 1] = kept;
  });
  for (std::size_t c = 0; c < chunks; ++c) starts[c + 1] += starts[c];
  PositiveEntries<Index> out;
  out.origins = uninit_vector<Index>(starts[chunks]);
  out.destinations = uninit_vector<Index>(starts[chunks]);
  out.values = uninit_vector<double>(starts[chunks]);
  parallel_chunks(count, kChunk, [&](std::size_t c, std::size_t b, std::size_t e) {
    std::size_t at = starts[c];
    for (std::size_t k = b; k < e; ++k) {
      const double v = value(k);
      if (!(v > 0.0)) continue;
      out.origins[at] = static_cast<Index>(origin(k));
      out.destinations[at] = static_cast<Index>(destination(k));
      out.values[at] = v;
      ++at;
    }
  });
  return out;
}

}  // namespace trakelo
