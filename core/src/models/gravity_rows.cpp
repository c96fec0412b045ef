#include "models/gravity_rows.h"

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <algorithm>
#include <limits>

#include "utils/haversine.h"

namespace trakelo {
namespace {

// Shards keep lookups from many threads off one lock; each holds a fixed
// share of the capacity, so the whole cache never exceeds it.
constexpr std::size_t kShards = 16;

// One origin's row: filled once; concurrent first requests wait on the flag.
struct Slot {
  std::once_flag once;
  GravityRow row;
  std::atomic<std::uint64_t> last_use{0};
};

}  // namespace

struct CachedGravityOdRows::Shard {
  std::mutex mutex;
  std::size_t capacity = 0;
  absl::flat_hash_map<std::size_t, std::shared_ptr<Slot>> slots;
};

CachedGravityOdRows::CachedGravityOdRows(std::span<const double> latitudes, std::span<const double> longitudes,
                                         std::span<const double> relevances, const GravityParams& params,
                                         std::size_t capacity)
    : n_(latitudes.size()),
      latitudes_(latitudes),
      longitudes_(longitudes),
      exponential_(params.exponential()),
      deterrence_arg_(params.deterrence_arg) {
  destination_pow_.resize(relevances.size());
  origin_pow_.resize(relevances.size());
  for (std::size_t k = 0; k < relevances.size(); ++k) destination_pow_[k] = std::pow(relevances[k], params.destination_exp);
  for (std::size_t k = 0; k < relevances.size(); ++k) origin_pow_[k] = std::pow(relevances[k], params.origin_exp);
  // Least-recently-used eviction within a shard: hubs that agents keep
  // exploring from stay cached.
  const std::size_t shards = std::max<std::size_t>(1, std::min(kShards, capacity));
  for (std::size_t s = 0; s < shards; ++s) {
    auto shard = std::make_unique<Shard>();
    shard->capacity = capacity / shards + (s < capacity % shards ? 1 : 0);
    shards_.push_back(std::move(shard));
  }
}

CachedGravityOdRows::~CachedGravityOdRows() = default;

std::vector<double> CachedGravityOdRows::compute_row(std::size_t origin) const {
  const std::size_t n = n_;
  std::vector<double> c(n);
  haversine_from_point_into_km(latitudes_[origin], longitudes_[origin], latitudes_, longitudes_, c);
  const double o = origin_pow_[origin];
  for (std::size_t j = 0; j < n; ++j)
    c[j] = finite_or_zero(o * (deterrence(exponential_, c[j], deterrence_arg_) * destination_pow_[j]));
  c[origin] = 0.0;
  double s = -0.0;
  for (double v : c) s += v;
  if (s == 0.0) {
    const double uniform = 1.0 / static_cast<double>(n);
    std::fill(c.begin(), c.end(), uniform);
  } else {
    for (double& v : c) v /= s;
  }
  double running = 0.0;
  for (double& v : c) {
    running += v;
    v = running;
  }
  return c;
}

GravityRow CachedGravityOdRows::get(std::size_t origin) const {
  Shard& shard = *shards_[absl::Hash<std::size_t>{}(origin) % shards_.size()];
  const std::uint64_t now = clock_.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.slots.find(origin);
    if (it != shard.slots.end()) {
      slot = it->second;
    } else {
      if (shard.slots.size() >= shard.capacity) {
        auto victim = shard.slots.begin();
        std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
        for (auto i = shard.slots.begin(); i != shard.slots.end(); ++i) {
          const std::uint64_t t = i->second->last_use.load(std::memory_order_relaxed);
          if (t < oldest) oldest = t, victim = i;
        }
        // Holders of the row (or of a computation in flight) keep theirs.
        if (victim != shard.slots.end()) shard.slots.erase(victim);
      }
      slot = std::make_shared<Slot>();
      if (shard.capacity > 0) shard.slots.emplace(origin, slot);
    }
    slot->last_use.store(now, std::memory_order_relaxed);
  }
  // Outside the shard's lock: other origins are served meanwhile. A failed
  // computation (out of memory) leaves the flag unset for the next caller.
  std::call_once(slot->once, [&] {
    slot->row = std::make_shared<const std::vector<double>>(compute_row(origin));
    computed_.fetch_add(1, std::memory_order_relaxed);
  });
  return slot->row;
}

std::size_t CachedGravityOdRows::cached_rows() const {
  std::size_t total = 0;
  for (const auto& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard->mutex);
    total += shard->slots.size();
  }
  return total;
}

}  // namespace trakelo
