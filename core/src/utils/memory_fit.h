// Outputs whose size follows caller values (a long time span, a large code)
// rather than the rows are counted first and refused when they could never
// be held, so such a call fails at once with MemoryError instead of growing
// until the system ends the process.
#pragma once

#include <cstdint>

namespace trakelo {

// The machine's physical memory in bytes; 0 when it cannot be told.
std::uint64_t physical_memory_bytes();

// Whether `count` items of `bytes_each` bytes fit in physical memory (the
// product is overflow-checked; with unknown memory only that check applies).
bool fits_in_memory(std::uint64_t count, std::uint64_t bytes_each);

// Throws std::bad_alloc (MemoryError in Python) unless they fit.
void require_fits_in_memory(std::uint64_t count, std::uint64_t bytes_each);

}  // namespace trakelo
