// Cumulative gravity rows served from a bounded cache shared by the agents
// of one simulation call. Agents that explore ask for the row of their
// current location from many pool tasks at once; a row is computed on its
// first request (concurrent first requests wait for that one computation)
// and handed out by counted reference, so a caller's row stays valid even
// when the cache evicts it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "models/gravity.h"

namespace trakelo {

// Rows the cache keeps at most (a count of rows, not of bytes).
inline constexpr std::size_t kGravityRowCacheRows = 2000;

// The cumulative destination distribution of one origin: n values, c[j] the
// probability of destinations 0..j, the last about 1. Immutable and shared.
using GravityRow = std::shared_ptr<const std::vector<double>>;

class CachedGravityOdRows {
 public:
  // Borrows the coordinate columns for the object's whole life; the
  // relevances are read once here (their powers are kept). Preconditions,
  // checked by the callers: equal column lengths.
  CachedGravityOdRows(std::span<const double> latitudes, std::span<const double> longitudes,
                      std::span<const double> relevances, const GravityParams& params,
                      std::size_t capacity = kGravityRowCacheRows);
  ~CachedGravityOdRows();
  CachedGravityOdRows(const CachedGravityOdRows&) = delete;
  CachedGravityOdRows& operator=(const CachedGravityOdRows&) = delete;

  // The row of `origin` (< size()); safe from any number of threads. Its
  // values never depend on hits, misses, evictions or request order. The row
  // is computed on the calling thread without nested pool work.
  GravityRow get(std::size_t origin) const;

  std::size_t size() const { return n_; }
  // Rows computed so far (a row evicted and asked for again counts twice).
  std::uint64_t rows_computed() const { return computed_.load(std::memory_order_relaxed); }
  // Rows the cache holds now (at most the capacity).
  std::size_t cached_rows() const;

  // The row of `origin` computed afresh, bypassing the cache.
  std::vector<double> compute_row(std::size_t origin) const;

 private:
  struct Shard;

  std::size_t n_;
  std::span<const double> latitudes_, longitudes_;
  bool exponential_;
  double deterrence_arg_;
  std::vector<double> origin_pow_, destination_pow_;
  std::vector<std::unique_ptr<Shard>> shards_;
  mutable std::atomic<std::uint64_t> computed_{0};
  mutable std::atomic<std::uint64_t> clock_{0};
};

}  // namespace trakelo
