#include "utils/random.h"

#include <random>

namespace trakelo::rng {

std::uint64_t entropy_seed() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ static_cast<std::uint64_t>(device());
}

}  // namespace trakelo::rng
