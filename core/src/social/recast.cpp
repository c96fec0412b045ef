/*
 * Classifies observed co-presence edges by testing each edge's weight and overlap against
 * thresholds taken from random null replicas. recast_classify builds window pair sets and the
 * aggregated observed edges with their overlaps. Each replica then redraws every window through
 * the expected-degree sampler, using that window's degree order, and aggregates and measures the
 * result. Replicas run concurrently; each sends back a histogram of window counts and a trimmed
 * tail of overlaps, which are merged under a lock before the rank rule for p_rnd picks both
 * thresholds. recast_validate draws the same null windows, keeps every null value, and adds
 * cumulative mean-clustering curves for the observed, null and class-3 edges.
 */
#include "social/recast.h"

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "social/event_graphs.h"
#include "social/messages.h"
#include "social/null_graphs.h"
#include "social/overlaps.h"
#include "utils/memory_fit.h"
#include "utils/parallel.h"
#include "utils/random.h"

namespace trakelo::social {

namespace {

using Clock = std::chrono::steady_clock;

// One timing line per stage while TRAKELO_RECAST_PROFILE is set (looked up
// at each stage's end, so it can be switched during a run).
void profile_stage(const char* stage, Clock::time_point start, std::uint64_t edges) {
  const auto elapsed = Clock::now() - start;
  if (std::getenv("TRAKELO_RECAST_PROFILE") == nullptr) return;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // Whole seconds and the nanosecond remainder are converted separately so that no precision is
  // lost.
  const double seconds = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  std::fprintf(stderr, msg::kRecastProfileLineFmt, stage, seconds, static_cast<unsigned long long>(edges));
}

// Sort key of the IEEE 754 total order of 32-bit floats.
std::uint32_t total_order_key(float f) {
  const std::uint32_t b = std::bit_cast<std::uint32_t>(f);
  // Negative floats have all bits flipped, so that more negative means a smaller key, and the sign
  // bit is set on positives, which places them above every negative. For example, −0.0 maps to
  // 0x7FFFFFFF and +0.0 to 0x80000000.
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}
bool total_less(float a, float b) { return total_order_key(a) < total_order_key(b); }
bool total_greater(float a, float b) { return total_order_key(a) > total_order_key(b); }

// Position of the threshold among N null values sorted ascending.
std::uint64_t rank_k(std::uint64_t n, double p_rnd) {
  // k = ceil((1 − p_rnd) · n) − 1, clamped to [0, n − 1]; for example, n = 10 and p_rnd = 0.5 give
  // k = 4. n must be at least 1, which every caller ensures.
  const double q = std::ceil((1.0 - p_rnd) * static_cast<double>(n));
  const std::uint64_t qi = q >= 0x1.0p64 ? ~std::uint64_t{0} : (q > 0 ? static_cast<std::uint64_t>(q) : 0);
  return std::min(n - 1, qi == 0 ? 0 : qi - 1);
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  // The product saturates at the largest uint64 instead of wrapping.
  return __builtin_mul_overflow(a, b, &r) ? ~std::uint64_t{0} : r;
}

// The null overlaps kept for the threshold: only the `keep` most extreme
// values (largest when `upper`) can stand at the threshold's rank, so the
// rest is discarded whenever more than `limit` are held.
struct NullTail {
  std::vector<float> samples;
  std::uint64_t seen = 0;
  std::uint64_t keep = 0;
  bool upper = true;
  std::uint64_t limit = 0;  // 0: never trimmed

  // When p_rnd ≤ 0.5 the threshold lies among the largest values. keep is ceil(share · total) + 2,
  // saturating; for example, p_rnd = 0.25 and total = 1000 give keep = 252 and limit = 65,536.
  // limit is 0 when 2·keep would overflow.
  static NullTail make(double p_rnd, std::uint64_t total) {
    NullTail t;
    t.upper = p_rnd <= 0.5;
    const double share = t.upper ? p_rnd : 1.0 - p_rnd;
    const double c = std::ceil(share * static_cast<double>(total));
    const std::uint64_t ci = c >= 0x1.0p64 ? ~std::uint64_t{0} : (c > 0 ? static_cast<std::uint64_t>(c) : 0);
    t.keep = ci > ~std::uint64_t{0} - 2 ? ~std::uint64_t{0} : ci + 2;
    t.limit = t.keep > (~std::uint64_t{0} >> 1) ? 0 : std::max<std::uint64_t>(2 * t.keep, 65'536);
    return t;
  }
  // After this call, position `at` holds the value that ranks at that place in extremeness, with
  // every more extreme value before it.
  void select(std::size_t at) {
    if (upper)
      std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at), samples.end(), total_greater);
    else
      std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at), samples.end(), total_less);
  }
  void trim() {
    if (samples.size() <= keep) return;
    select(static_cast<std::size_t>(keep));
    samples.resize(static_cast<std::size_t>(keep));
  }
  void trim_if_full() {
    if (limit != 0 && samples.size() > limit) trim();
  }
  // k is an ascending rank over all seen values. In upper mode the kept values are the largest, so
  // the position is taken from the top. For example, seen = 10 and p_rnd = 0.5 give k = 4 and idx
  // = 5, the sixth largest, which equals the fifth smallest.
  double threshold(double p_rnd) {
    const std::uint64_t k = rank_k(seen, p_rnd);
    const std::uint64_t idx = upper ? seen - 1 - k : k;
    if (idx >= samples.size()) internal_failure("null tail lost its threshold");
    select(static_cast<std::size_t>(idx));
    return static_cast<double>(samples[static_cast<std::size_t>(idx)]);
  }
};

// Bit 0 is set when the overlap is not above its threshold, and bit 1 when the weight is not above
// its threshold. Code 0 means both exceed their thresholds; code 3 means neither does.
std::uint8_t class_code(float weight, float overlap, double wt, double ot) {
  return static_cast<std::uint8_t>((static_cast<double>(overlap) > ot ? 0 : 1) +
                                   (static_cast<double>(weight) > wt ? 0 : 2));
}

void classify_edges(RecastOutput& out) {
  const std::size_t n = std::min(out.overlap.size(), out.weight.size());
  out.edge_class.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    out.edge_class[i] = class_code(out.weight[i], out.overlap[i], out.weight_threshold, out.overlap_threshold);
}

std::uint64_t pair_count(const TemporalEvents& events) {
  std::uint64_t n = 0;
  for (const PairSet& w : events.windows) n += w.size();
  return n;
}

Status check_paired_codes(const TemporalEvents& events, std::uint64_t node_count) {
  for (const PairSet& w : events.windows)
    for (PairKey k : w)
      if (pair_second(k) >= node_count) return fail(msg::kPairedUserCodes);
  return Status::success();
}

// Observed edges with their weights (single precision).
RecastOutput observed_edges(const TemporalEvents& events) {
  // Each weight is the number of windows holding the pair divided by max(W, 1).
  WeightedEdges<float> agg = aggregate(events.windows);
  RecastOutput out;
  out.edge_from = std::move(agg.edge_from);
  out.edge_to = std::move(agg.edge_to);
  out.weight = std::move(agg.weight);
  out.n_windows = events.windows.size();
  return out;
}

// One degree order per window, shared read-only by every replica.
std::vector<DegreeOrder> sampling_metadata(std::span<const PairSet> windows) {
  return parallel_map<DegreeOrder>(windows.size(), [&](std::size_t w) { return degree_order_of_pairs(windows[w]); });
}

PairSet draw_window(std::uint64_t node_count, const DegreeOrder& order, std::uint64_t seed, std::uint64_t w,
                    std::uint64_t r) {
  PairSet out;
  if (order.degree_sum == 0) return out;
  // The seed depends only on (seed, window, replica). Both entry points therefore draw identical
  // null windows for equal seeds, whatever thread runs them.
  rng::Xoshiro256pp stream(rng::window_replica_seed(seed, w, r));
  sample_expected_degree(node_count, order, stream, out);
  std::sort(out.begin(), out.end());
  return out;
}

struct ReplicaMessage {
  std::vector<std::uint64_t> histogram;  // null edges per window count
  NullTail tail;
};

ReplicaMessage run_replica(std::uint64_t node_count, std::span<const DegreeOrder> metadata, std::uint64_t r,
                           std::uint64_t seed, double p_rnd, std::uint64_t total) {
  const std::size_t windows = metadata.size();
  auto t0 = Clock::now();
  std::vector<PairSet> drawn = parallel_map<PairSet>(
      windows, [&](std::size_t w) { return draw_window(node_count, metadata[w], seed, w, r); });
  PairCounts counts = count_pairs(concat_windows(drawn));
  std::vector<PairSet>().swap(drawn);
  profile_stage("null_sample_aggregate", t0, counts.keys.size());

  t0 = Clock::now();
  WeightedEdges<float> null_edges = aggregate_from_counts(counts, windows);
  profile_stage("null_order", t0, null_edges.edge_from.size());

  t0 = Clock::now();
  std::vector<float> null_overlaps = overlaps(node_count, null_edges.edge_from, null_edges.edge_to);
  profile_stage("null_overlap", t0, null_overlaps.size());

  t0 = Clock::now();
  ReplicaMessage msg;
  msg.histogram.assign(windows + 1, 0);
  // Each drawn window is a sorted set drawn without repeats, so a count never exceeds the window
  // count and always fits the windows + 1 slots.
  for (std::uint64_t c : counts.counts) ++msg.histogram[c];
  // Each null edge is counted once: `seen` is set here and offering the
  // overlaps below does not add to it again.
  msg.tail = NullTail::make(p_rnd, total);
  msg.tail.seen = null_overlaps.size();
  constexpr std::size_t kChunk = 65'536;
  // Values are fed in chunks with trims in between, which keeps the held samples near the limit.
  for (std::size_t b = 0; b < null_overlaps.size(); b += kChunk) {
    const std::size_t e = std::min(null_overlaps.size(), b + kChunk);
    msg.tail.samples.insert(msg.tail.samples.end(), null_overlaps.begin() + static_cast<std::ptrdiff_t>(b),
                            null_overlaps.begin() + static_cast<std::ptrdiff_t>(e));
    msg.tail.trim_if_full();
  }
  profile_stage("null_tail", t0, null_overlaps.size());
  return msg;
}

// The running sum over ascending window counts crosses rank k at the threshold count. For example,
// histogram [0,6,3,1] over 3 windows with p_rnd = 0.5 gives n = 10 and k = 4; the sum 6 at c = 1
// exceeds k, so the threshold is 1/3. The value is rounded to float first so it compares exactly
// with the stored weights.
double weight_threshold_from_histogram(std::span<const std::uint64_t> histogram, std::size_t windows, double p_rnd) {
  std::uint64_t n = 0;
  for (std::uint64_t c : histogram) n += c;
  if (n == 0) return 1.0;
  const std::uint64_t k = rank_k(n, p_rnd);
  const double denom = static_cast<double>(windows > 1 ? windows : 1);
  // Weights rise with the window count, so count order is weight order.
  std::uint64_t running = 0;
  for (std::size_t c = 1; c < histogram.size(); ++c) {
    running += histogram[c];
    if (running > k) return static_cast<double>(static_cast<float>(static_cast<double>(c) / denom));
  }
  internal_failure("weight histogram lost its threshold");
}

// The threshold of the rank rule over all values (sorted in place).
double threshold_of(std::vector<float>& values, double p_rnd) {
  if (values.empty()) return 1.0;
  // This reorders the caller's vector. The total order also places −0.0 before +0.0 and puts NaNs
  // at the ends.
  std::stable_sort(values.begin(), values.end(), total_less);
  return static_cast<double>(values[rank_k(values.size(), p_rnd)]);
}

std::uint64_t tail_total(std::uint64_t node_count, std::uint64_t replicas) {
  // tail_total is replicas · n(n−1)/2, an upper bound on null edges; 128 bits hold n(n−1) for any
  // 32-bit id range. For example, n = 4 and 10 replicas give 60.
  const unsigned __int128 pairs = static_cast<unsigned __int128>(node_count) * (node_count == 0 ? 0 : node_count - 1);
  const unsigned __int128 half = pairs / 2;
  const std::uint64_t h = half > ~std::uint64_t{0} ? ~std::uint64_t{0} : static_cast<std::uint64_t>(half);
  return saturating_mul(replicas, h);
}

// Runs replicas 0 .. count - 1, each inside a private arena of
// threads_per_replica threads, on at most `threads` OS threads (the calling
// thread among them); deliver(message) is called under one lock.
template <class Replica, class Deliver>
void run_replicas(std::uint64_t count, std::size_t threads, std::size_t threads_per_replica, Replica&& replica,
                  Deliver&& deliver) {
  // A shared counter hands each replica index to exactly one worker.
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::exception_ptr failure;
  auto worker = [&] {
    for (;;) {
      if (stop.load()) return;
      const std::uint64_t r = next.fetch_add(1);
      if (r >= count) return;
      try {
        // The arena caps the parallelism inside one replica.
        oneapi::tbb::task_arena arena(static_cast<int>(threads_per_replica));
        ReplicaMessage m = arena.execute([&] { return replica(r); });
        std::lock_guard<std::mutex> g(lock);
        deliver(std::move(m));
      } catch (...) {
        std::lock_guard<std::mutex> g(lock);
        // Only the first exception is kept. Setting stop makes the other workers finish after
        // their current replica.
        if (!failure) failure = std::current_exception();
        stop.store(true);
        return;
      }
    }
  };
  std::vector<std::thread> started;
  try {
    // Starting at 1 leaves one worker slot for the calling thread.
    for (std::size_t t = 1; t < threads; ++t) started.emplace_back(worker);
  } catch (...) {
    // Threads that already started are joined before rethrowing, since destroying a joinable
    // std::thread terminates the program.
    stop.store(true);
    for (auto& t : started) t.join();
    throw;
  }
  worker();
  for (auto& t : started) t.join();
  if (failure) std::rethrow_exception(failure);
}

// curve[i] is the mean clustering of the union of windows 0..i. set_union needs sorted inputs and
// keeps acc sorted and free of repeats.
std::vector<double> cumulative_clustering(std::uint64_t node_count, std::span<const PairSet> windows) {
  std::vector<double> curve(windows.size(), 0.0);
  PairSet acc, merged;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    merged.clear();
    std::set_union(acc.begin(), acc.end(), windows[i].begin(), windows[i].end(), std::back_inserter(merged));
    acc.swap(merged);
    curve[i] = mean_clustering(node_count, acc);
  }
  return curve;
}

// Every curve is taken to have the length of the first. The deviation divides by the replica
// count, not by count − 1. With no curves, the outputs are left untouched.
void mean_std(const std::vector<std::vector<double>>& curves, std::vector<double>& mean, std::vector<double>& sd) {
  if (curves.empty() || curves[0].empty()) return;
  const std::size_t w = curves[0].size();
  const double r = static_cast<double>(curves.size());
  mean.assign(w, 0.0);
  sd.assign(w, 0.0);
  for (std::size_t i = 0; i < w; ++i) {
    double s = -0.0;
    for (const auto& c : curves) s += c[i];
    mean[i] = s / r;
    double v = -0.0;
    for (const auto& c : curves) v += (c[i] - mean[i]) * (c[i] - mean[i]);
    sd[i] = std::sqrt(v / r);
  }
}

// Both inputs are sorted, as set_intersection needs, so each output window is sorted too.
std::vector<PairSet> random_only(std::span<const PairSet> windows, const PairSet& random_set) {
  std::vector<PairSet> out(windows.size());
  if (random_set.empty()) return out;
  for (std::size_t w = 0; w < windows.size(); ++w)
    std::set_intersection(windows[w].begin(), windows[w].end(), random_set.begin(), random_set.end(),
                          std::back_inserter(out[w]));
  return out;
}

}  // namespace

Status validate_node_count(std::uint64_t node_count) {
  // Ids are 32-bit, so up to 2^32 nodes are accepted.
  if (node_count > (std::uint64_t{1} << 32)) return fail(msg::kNodeCountTooLarge);
  return Status::success();
}

Result<RecastOutput> recast_classify(std::uint64_t node_count, const PresenceColumns& columns, double p_rnd,
                                     std::uint64_t replicas, std::uint64_t seed) {
  auto t0 = Clock::now();
  TemporalEvents events =
      event_graphs(columns.users, columns.locations, columns.starts_ms, columns.ends_ms, columns.min_contact_ms);
  profile_stage("events", t0, pair_count(events));
  if (Status s = check_paired_codes(events, node_count); !s) return fail(s.error());

  t0 = Clock::now();
  RecastOutput out = observed_edges(events);
  const std::size_t n_edges = out.edge_from.size();
  profile_stage("observed_aggregate", t0, n_edges);
  // With no observed edges, the result carries no overlaps, thresholds or classes.
  if (n_edges == 0) return out;

  t0 = Clock::now();
  const std::vector<DegreeOrder> metadata = sampling_metadata(events.windows);
  const std::size_t windows = events.windows.size();
  // The window sets are released once the degree orders are built.
  TemporalEvents().windows.swap(events.windows);
  profile_stage("sampling_metadata", t0, n_edges);

  t0 = Clock::now();
  out.overlap = overlaps(node_count, out.edge_from, out.edge_to);
  profile_stage("observed_overlap", t0, n_edges);

  const std::uint64_t reps = std::max<std::uint64_t>(replicas, 1);
  const std::uint64_t total = tail_total(node_count, reps);
  const std::size_t pool = pool_threads();
  // For example, a pool of 16 with 5 replicas gives ceil(16/5) = 4 threads per replica on min(5,
  // 16) = 5 OS threads.
  const std::size_t per_replica = static_cast<std::size_t>(std::max<std::uint64_t>(1, (pool + reps - 1) / reps));
  const std::size_t threads = static_cast<std::size_t>(std::min<std::uint64_t>(reps, pool));
  std::vector<std::uint64_t> histogram(windows + 1, 0);
  NullTail tail = NullTail::make(p_rnd, total);
  run_replicas(
      reps, threads, per_replica,
      [&](std::uint64_t r) { return run_replica(node_count, metadata, r, seed, p_rnd, total); },
      [&](ReplicaMessage&& m) {
        // Every histogram has windows + 1 entries, so the sizes match.
        for (std::size_t c = 0; c < histogram.size(); ++c) histogram[c] += m.histogram[c];
        tail.samples.insert(tail.samples.end(), m.tail.samples.begin(), m.tail.samples.end());
        tail.seen += m.tail.seen;
        tail.trim_if_full();
      });

  t0 = Clock::now();
  out.weight_threshold = weight_threshold_from_histogram(histogram, windows, p_rnd);
  // With no null edges, overlap_threshold keeps its default.
  if (tail.seen > 0) {
    // Trimming first means the threshold's nth_element runs over the kept values only.
    tail.trim();
    out.overlap_threshold = tail.threshold(p_rnd);
  }
  classify_edges(out);
  profile_stage("thresholds_and_classes", t0, n_edges);
  return out;
}

Result<RecastValidation> recast_validate(std::uint64_t node_count, const PresenceColumns& columns, double p_rnd,
                                         std::uint64_t replicas, std::uint64_t seed) {
  TemporalEvents events =
      event_graphs(columns.users, columns.locations, columns.starts_ms, columns.ends_ms, columns.min_contact_ms);
  if (Status s = check_paired_codes(events, node_count); !s) return fail(s.error());
  const std::uint64_t reps = std::max<std::uint64_t>(replicas, 1);
  const std::size_t windows = events.windows.size();
  // The reps · windows null sets are checked against memory before any of them is drawn.
  require_fits_in_memory(saturating_mul(reps, windows), sizeof(PairSet));

  // Null replicas: one stream per (replica, window).
  const std::vector<DegreeOrder> metadata = sampling_metadata(events.windows);
  std::vector<std::vector<PairSet>> nulls(static_cast<std::size_t>(reps));
  if (windows > 0) {
    // The flat index is f = r · windows + w, so f % windows is the window and f / windows is the
    // replica.
    std::vector<PairSet> flat = parallel_map<PairSet>(static_cast<std::size_t>(reps) * windows, [&](std::size_t f) {
      return draw_window(node_count, metadata[f % windows], seed, f % windows, f / windows);
    });
    // Moves each replica's run of windows into its own vector.
    for (std::size_t r = 0; r < reps; ++r)
      nulls[r].assign(std::make_move_iterator(flat.begin() + static_cast<std::ptrdiff_t>(r * windows)),
                      std::make_move_iterator(flat.begin() + static_cast<std::ptrdiff_t>((r + 1) * windows)));
  }

  RecastValidation v;
  RecastOutput& out = v.recast;
  out = observed_edges(events);
  // Without observed edges, thresholds and classes stay unset, but the curves below are still
  // computed.
  if (!out.edge_from.empty()) {
    out.overlap = overlaps(node_count, out.edge_from, out.edge_to);
    struct NullStats {
      std::vector<float> weight, overlap;
    };
    std::vector<NullStats> stats = parallel_map<NullStats>(static_cast<std::size_t>(reps), [&](std::size_t r) {
      WeightedEdges<float> e = aggregate_from_counts(count_pairs(concat_windows(nulls[r])), windows);
      NullStats s;
      s.overlap = overlaps(node_count, e.edge_from, e.edge_to);
      s.weight = std::move(e.weight);
      return s;
    });
    for (NullStats& s : stats) {
      v.null_weights.insert(v.null_weights.end(), s.weight.begin(), s.weight.end());
      v.null_overlaps.insert(v.null_overlaps.end(), s.overlap.begin(), s.overlap.end());
      // Swapping with temporaries frees each replica's vectors after they are copied out.
      NullStats().weight.swap(s.weight);
      NullStats().overlap.swap(s.overlap);
    }
    // The rank rule runs over the null values pooled from all replicas.
    out.weight_threshold = threshold_of(v.null_weights, p_rnd);
    out.overlap_threshold = threshold_of(v.null_overlaps, p_rnd);
    classify_edges(out);
  }

  v.curve = cumulative_clustering(node_count, events.windows);
  auto null_curves = [&](auto&& windows_of) {
    return parallel_map<std::vector<double>>(static_cast<std::size_t>(reps), [&](std::size_t r) {
      return cumulative_clustering(node_count, windows_of(nulls[r]));
    });
  };
  // Returning a reference keeps the null windows from being copied.
  mean_std(null_curves([](const std::vector<PairSet>& w) -> const std::vector<PairSet>& { return w; }), v.null_mean,
           v.null_std);
  PairSet random_set;
  // Class 3 marks edges whose weight and overlap are both at or below their thresholds. The
  // observed edges are ascending, so random_set comes out sorted, as random_only needs.
  for (std::size_t i = 0; i < out.edge_class.size() && i < out.edge_from.size(); ++i)
    if (out.edge_class[i] == 3) random_set.push_back(pack_pair(out.edge_from[i], out.edge_to[i]));
  v.random_curve = cumulative_clustering(node_count, random_only(events.windows, random_set));
  mean_std(null_curves([&](const std::vector<PairSet>& w) { return random_only(w, random_set); }), v.random_null_mean,
           v.random_null_std);
  // Flattens the observed window sets into endpoint arrays with per-window offsets for the result.
  v.observed = flatten_events(events);
  return v;
}

}  // namespace trakelo::social
