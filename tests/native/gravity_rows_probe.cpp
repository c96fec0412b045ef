// Drives CachedGravityOdRows from several threads for tests/test_models.py,
// which has no other way to reach the cache (no Python function exposes it).
// Input (stdin, whitespace-separated): n threads capacity deterrence_type
// deterrence_arg origin_exp destination_exp, then n latitudes, n longitudes,
// n relevances, then k and k origins. Every thread waits at a common start,
// then asks for the k origins in order. Output: rows computed, rows cached,
// then per origin the row as hexadecimal floats (thread 0's copy; a line
// "mismatch" if any thread saw other values).
#include <barrier>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "models/gravity_rows.h"

int main() {
  std::size_t n, threads, capacity, k;
  std::string type;
  double arg, oexp, dexp;
  std::cin >> n >> threads >> capacity >> type >> arg >> oexp >> dexp;
  std::vector<double> lat(n), lon(n), rel(n);
  for (auto& v : lat) std::cin >> v;
  for (auto& v : lon) std::cin >> v;
  for (auto& v : rel) std::cin >> v;
  std::cin >> k;
  std::vector<std::size_t> origins(k);
  for (auto& o : origins) std::cin >> o;
  if (!std::cin) return 2;

  trakelo::GravityParams params{type, arg, oexp, dexp};
  trakelo::CachedGravityOdRows cache(lat, lon, rel, params, capacity);
  std::vector<std::vector<trakelo::GravityRow>> seen(threads, std::vector<trakelo::GravityRow>(k));
  std::barrier start(static_cast<std::ptrdiff_t>(threads));
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      start.arrive_and_wait();
      for (std::size_t i = 0; i < k; ++i) seen[t][i] = cache.get(origins[i]);
    });
  for (auto& th : pool) th.join();

  std::printf("%llu %zu\n", static_cast<unsigned long long>(cache.rows_computed()), cache.cached_rows());
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t t = 1; t < threads; ++t)
      if (*seen[t][i] != *seen[0][i]) std::printf("mismatch\n");
    for (double v : *seen[0][i]) std::printf("%a ", v);
    std::printf("\n");
  }
  return 0;
}
