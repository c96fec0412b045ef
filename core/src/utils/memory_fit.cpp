/*
 * Reads physical memory once through sysconf and refuses a count times size that overflows or
 * exceeds it, with std::bad_alloc thrown by require_fits_in_memory.
 */
#include "utils/memory_fit.h"

#include <unistd.h>

#include <new>

namespace trakelo {

std::uint64_t physical_memory_bytes() {
  static const std::uint64_t bytes = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    std::uint64_t b = 0;
    if (pages <= 0 || page <= 0) return std::uint64_t{0};
    // An overflowing product saturates to the largest value, so any total that does not overflow
    // fits.
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page), &b))
      return ~std::uint64_t{0};
    return b;
  }();
  return bytes;
}

bool fits_in_memory(std::uint64_t count, std::uint64_t bytes_each) {
  std::uint64_t total;
  if (__builtin_mul_overflow(count, bytes_each, &total)) return false;
  const std::uint64_t limit = physical_memory_bytes();
  // A limit of 0 means unknown memory, so only the overflow check refuses.
  return limit == 0 || total <= limit;
}

void require_fits_in_memory(std::uint64_t count, std::uint64_t bytes_each) {
  if (!fits_in_memory(count, bytes_each)) throw std::bad_alloc();
}

}  // namespace trakelo
