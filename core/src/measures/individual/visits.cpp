/*
 * Counts rows per group, either from the gaps between consecutive `ends` or by looking up each
 * listed row position in the mask and counting non-zero entries.
 */
#include "measures/individual/visits.h"

#include "measures/individual/messages.h"

namespace trakelo {

std::vector<std::uint64_t> visit_counts_from_ends(std::span<const std::size_t> ends) {
  std::vector<std::uint64_t> out(ends.size());
  std::size_t prev = 0;
  for (std::size_t g = 0; g < ends.size(); ++g) {
    // A drop below the previous end yields 0 rather than wrapping, e.g. ends {3, 2} give {3, 0}.
    out[g] = ends[g] >= prev ? ends[g] - prev : 0;
    prev = ends[g];
  }
  return out;
}

Result<std::vector<std::uint64_t>> visit_counts_indexed(std::span<const std::size_t> indices,
                                                        std::span<const std::size_t> ends,
                                                        std::span<const std::uint8_t> valid_rows) {
  std::vector<std::uint64_t> out(ends.size());
  std::size_t prev = 0;
  for (std::size_t g = 0; g < ends.size(); ++g) {
    std::uint64_t c = 0;
    for (std::size_t p = prev; p < ends[g]; ++p) {
      const std::size_t r = indices[p];
      // Any listed row at or beyond the mask's length fails the whole call, so an empty mask fails
      // every non-empty group.
      if (r >= valid_rows.size()) return fail(msg::kMaskMissingRow);
      c += valid_rows[r] != 0;
    }
    out[g] = c;
    prev = ends[g];
  }
  return out;
}

}  // namespace trakelo
