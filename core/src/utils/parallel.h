// Thin layer over the oneTBB worker pool. Work is always cut by fixed chunk
// sizes or by group, never by the thread count, and partial results are merged
// in chunk order, so one thread and many give the same bits.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_for_each.h>
#include <oneapi/tbb/parallel_reduce.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace trakelo {

// Threads of the arena the calling thread works in (the process-wide pool
// unless the caller runs inside a private arena).
inline std::size_t pool_threads() {
  int n = oneapi::tbb::this_task_arena::max_concurrency();
  return n < 1 ? 1 : static_cast<std::size_t>(n);
}

inline std::size_t ceil_div(std::size_t a, std::size_t b) { return b == 0 ? 0 : (a + b - 1) / b; }

// body(begin, end) over [0, n), split adaptively; the body must write only
// positions it owns.
template <class F>
void parallel_ranges(std::size_t n, std::size_t grain, F&& body) {
  if (n == 0) return;
  oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, n, std::max<std::size_t>(grain, 1)),
                            [&](const oneapi::tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

// body(i) for every i in [0, n).
template <class F>
void parallel_each(std::size_t n, F&& body) {
  if (n == 0) return;
  oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, n, 1),
                            [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                              for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
                            });
}

// body(chunk, begin, end) for fixed chunks of `chunk` items.
template <class F>
void parallel_chunks(std::size_t n, std::size_t chunk, F&& body) {
  std::size_t chunks = ceil_div(n, chunk);
  parallel_each(chunks, [&](std::size_t c) { body(c, c * chunk, std::min(n, (c + 1) * chunk)); });
}

// True when pred(begin, end) holds for every fixed chunk; stops early at the
// first failing chunk.
template <class F>
bool parallel_all_chunks(std::size_t n, std::size_t chunk, F&& pred) {
  std::atomic<bool> failed{false};
  std::size_t chunks = ceil_div(n, chunk);
  if (chunks == 0) return true;
  oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, chunks, 1),
                            [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                              for (std::size_t c = r.begin(); c != r.end(); ++c) {
                                if (failed.load(std::memory_order_relaxed)) return;
                                if (!pred(c * chunk, std::min(n, (c + 1) * chunk))) {
                                  failed.store(true, std::memory_order_relaxed);
                                  return;
                                }
                              }
                            });
  return !failed.load();
}

// body(r, c) for every cell of a rows x cols grid, each once the cells
// above it and to its left are done (a wavefront): cells become ready as
// their neighbours finish, with no barrier between anti-diagonals. The body
// must write only what its cell owns.
template <class F>
void parallel_wavefront(std::size_t rows, std::size_t cols, F&& body) {
  if (rows == 0 || cols == 0) return;
  // waiting[r * cols + c]: neighbours of (r, c) still running.
  std::unique_ptr<std::atomic<unsigned char>[]> waiting(new std::atomic<unsigned char>[rows * cols]);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c)
      waiting[r * cols + c].store(static_cast<unsigned char>((r > 0) + (c > 0)), std::memory_order_relaxed);
  using Cell = std::pair<std::size_t, std::size_t>;
  const Cell first[] = {{0, 0}};
  oneapi::tbb::parallel_for_each(first, first + 1, [&](const Cell& cell, oneapi::tbb::feeder<Cell>& feeder) {
    const auto [r, c] = cell;
    body(r, c);
    if (r + 1 < rows && waiting[(r + 1) * cols + c].fetch_sub(1, std::memory_order_acq_rel) == 1) feeder.add({r + 1, c});
    if (c + 1 < cols && waiting[r * cols + c + 1].fetch_sub(1, std::memory_order_acq_rel) == 1) feeder.add({r, c + 1});
  });
}

// Per-group results gathered in group order: out[g] = body(g).
template <class T, class F>
std::vector<T> parallel_map(std::size_t n, F&& body) {
  std::vector<T> out(n);
  parallel_each(n, [&](std::size_t i) { out[i] = body(i); });
  return out;
}

}  // namespace trakelo
