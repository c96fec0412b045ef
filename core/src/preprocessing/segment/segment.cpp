/*
 * Assigns per-point segment ids to trajectories, either to rows that are gathered per group
 * through an index or to presorted contiguous ranges. Both drivers run each group on a worker
 * through for_each_group, with scratch per worker, and call segment_user_slice. That function
 * handles observation gaps and value changes inline and hands angle, speed and stop segmentation
 * to the method functions. The indexed driver gathers a group's usable points and drops the ones
 * that have no bucket value. It segments the rest, then spreads the ids back over every listed
 * row, writing only the rows the group owns. The two validators check that the bucket values are
 * long enough.
 */
#include "preprocessing/segment/segment.h"

#include <algorithm>

#include "preprocessing/messages.h"
#include "preprocessing/segment/methods.h"
#include "utils/haversine.h"
#include "utils/parallel.h"

namespace trakelo {

namespace segment {
// Gives the speed of the step from point i-1 to point i in km/h, so it needs i >= 1; for example,
// 1 km in 60 s gives 1 / 60 * 3600 = 60 km/h.
double step_speed_kmh(const PointsView& p, std::size_t i) {
  const double dt = p.t[i] - p.t[i - 1];
  // The negated test returns 0 for zero, negative and NaN time steps, instead of an infinite or
  // NaN speed.
  if (!(dt > 0.0)) return 0.0;
  return haversine_km(p.lat[i - 1], p.lon[i - 1], p.lat[i], p.lon[i]) / dt * 3600.0;
}
}  // namespace segment

void segment_user_slice(const PointsView& pts, const std::span<const std::int64_t>* buckets,
                        const SegmentSettings& s, SegmentScratch& scratch, std::span<std::uint32_t> ids) {
  // Point 0 always has id 0, and zeroing first means the early exits (fewer than two points, no
  // bucket values) still leave a valid all-zero result.
  std::fill(ids.begin(), ids.end(), 0u);
  const std::size_t m = pts.size();
  if (m < 2) return;
  switch (s.method) {
    case SegmentMethod::ObservationGap: {
      std::uint32_t cur = 0;
      for (std::size_t i = 1; i < m; ++i) {
        // With gap_s = 3600 and times 0, 100, 4000, the step of 3900 s gives ids 0, 0, 1; a step
        // of exactly gap_s does not split.
        if (pts.t[i] - pts.t[i - 1] > s.gap_s) ++cur;
        ids[i] = cur;
      }
      break;
    }
    case SegmentMethod::ValueChange: {
      // Without bucket values the value_change method leaves every id at 0.
      if (!buckets) break;
      const auto& b = *buckets;
      std::uint32_t cur = 0;
      for (std::size_t i = 1; i < m; ++i) {
        if (b[i] != b[i - 1]) ++cur;
        ids[i] = cur;
      }
      break;
    }
    case SegmentMethod::AngleChange: segment::angle_change(pts, s, ids); break;
    case SegmentMethod::Speed: segment::speed_runs(pts, s, ids); break;
    case SegmentMethod::Stop: segment::stop_stretches(pts, s, scratch, ids); break;
  }
}

Status validate_indexed_buckets(const IndexedInput& in, std::size_t n_buckets) {
  // The check is skipped when the bucket values reach every row or when there are no groups;
  // otherwise it scans every index position up to the last group's end and counts only rows that
  // are in range and usable now.
  if (n_buckets >= in.rows() || in.groups() == 0) return Status::success();
  const std::size_t last = in.ends.back();
  const UsableRow usable = in.usable();
  for (std::size_t p = 0; p < last; ++p) {
    const std::size_t r = in.indices[p];
    if (r >= n_buckets && r < in.rows() && usable(r)) return fail(msg::kBucketsTooShort);
  }
  return Status::success();
}

Status validate_presorted_buckets(std::span<const Range> ranges, std::size_t n_buckets) {
  // An empty or reversed range passes whatever its end; a non-empty range must end at or before
  // n_buckets.
  for (auto [s, e] : ranges)
    if (s < e && e > n_buckets) return fail(msg::kBucketsTooShort);
  return Status::success();
}

namespace {

// The bucket check counted only the rows usable when it ran; the columns are
// read in place, so a row another thread has made usable since may lie past
// the bucket values. Such a row is treated as excluded.
void drop_rows_without_bucket(std::span<const std::int64_t> buckets, PointSequence& seq,
                              std::vector<std::uint8_t>& taken, std::vector<std::int64_t>& values) {
  // `next` walks the points of seq, which are the taken entries in order, while `kept` is the
  // compacted write position; a dropped row has its taken flag cleared, so the later spread-back
  // treats it as excluded and bucket values stay aligned with seq.
  std::size_t next = 0, kept = 0;
  for (auto& t : taken) {
    if (!t) continue;
    const std::size_t i = next++;
    const std::size_t r = seq.rows[i];
    if (r >= buckets.size()) {
      t = 0;
      continue;
    }
    values.push_back(buckets[r]);
    seq.lat[kept] = seq.lat[i];
    seq.lon[kept] = seq.lon[i];
    seq.t[kept] = seq.t[i];
    seq.rows[kept] = r;
    ++kept;
  }
  seq.lat.resize(kept);
  seq.lon.resize(kept);
  seq.t.resize(kept);
  seq.rows.resize(kept);
}

}  // namespace

// The output starts at 0, which is the value left for rows that no group lists; State is created
// once per worker and reused across groups, so every buffer is cleared or reassigned per group.
std::vector<std::uint32_t> segment_trajectory_indexed_impl(const IndexedInput& in,
                                                           const std::span<const std::int64_t>* buckets,
                                                           const SegmentSettings& s) {
  std::vector<std::uint32_t> out(in.rows(), 0);
  if (in.groups() == 0) return out;
  const RowOwners owners = RowOwners::build(in);
  const IndexedRows layout = in.layout();
  const UsableRow usable = in.usable();
  struct State {
    PointSequence seq;
    std::vector<std::int64_t> bucket_values;
    std::vector<std::size_t> listed;     // every listed row, in order
    std::vector<std::uint8_t> taken;     // whether listed[i] is in seq
    std::vector<std::uint32_t> ids;
    SegmentScratch scratch;
  };
  for_each_group(in.groups(), [] { return State{}; }, [&](State& st, std::size_t g) {
    st.listed.clear();
    st.taken.clear();
    // The index column is read once: the gather records every listed row.
    gather_timed_points(layout, usable, g, st.seq, [&](std::size_t r, bool kept) {
      st.listed.push_back(r);
      st.taken.push_back(kept ? 1 : 0);
    });
    // A group that lists no rows leaves its output untouched.
    if (st.listed.empty()) return;
    st.bucket_values.clear();
    // After this step seq and bucket_values have the same length, which is what segment_user_slice
    // reads.
    if (buckets) drop_rows_without_bucket(*buckets, st.seq, st.taken, st.bucket_values);
    // segment_user_slice does not resize ids, so it must match the point count after rows are
    // dropped.
    st.ids.assign(st.seq.size(), 0);
    const std::span<const std::int64_t> bv(st.bucket_values);
    segment_user_slice(st.seq.view(), buckets ? &bv : nullptr, s, st.scratch, st.ids);
    // Excluded rows continue the segment of the taken row before them.
    std::size_t next = 0;
    std::uint32_t last = 0;
    const std::size_t m = st.listed.size();
    for (std::size_t i = 0; i < m; ++i) {
      if (i + IndexedRows::kAhead < m) prefetch_for_write(out.data(), st.listed[i + IndexedRows::kAhead]);
      // Ids are taken in the order of the taken entries: taken flags 1, 0, 1 with ids 0, 1 give
      // the listed rows 0, 0, 1, and rows listed before the first taken row get 0.
      if (st.taken[i]) last = st.ids[next++];
      const std::size_t r = st.listed[i];
      // A row listed by several groups is written only by the group that owners reports as its
      // owner; the other groups drop their result for that row.
      if (owners.owns(r, g)) out[r] = last;
    }
  });
  return out;
}

std::vector<std::uint32_t> segment_trajectory_impl(std::size_t n, std::span<const double> lat,
                                                   std::span<const double> lon, std::span<const double> t,
                                                   std::span<const Range> ranges,
                                                   const std::span<const std::int64_t>* buckets,
                                                   const SegmentSettings& s) {
  // Each range writes only its own slice of out, so disjoint ranges let the workers write without
  // overlapping; rows outside every range stay 0.
  std::vector<std::uint32_t> out(n, 0);
  for_each_group(ranges.size(), [] { return SegmentScratch{}; }, [&](SegmentScratch& sc, std::size_t k) {
    const auto [b, e] = ranges[k];
    // Empty or reversed ranges are skipped.
    if (b >= e) return;
    const std::size_t m = e - b;
    const PointsView pts{lat.subspan(b, m), lon.subspan(b, m), t.subspan(b, m)};
    std::span<const std::int64_t> bv;
    if (buckets) bv = buckets->subspan(b, m);
    segment_user_slice(pts, buckets ? &bv : nullptr, s, sc, std::span<std::uint32_t>(out.data() + b, m));
  });
  return out;
}

}  // namespace trakelo
