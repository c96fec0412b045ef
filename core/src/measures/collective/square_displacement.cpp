#include "measures/collective/square_displacement.h"

#include "layout/group_rows.h"
#include "layout/validate.h"
#include "measures/collective/messages.h"
#include "utils/haversine.h"

namespace trakelo {

double square_displacement_km2(double lat0, double lng0, double lat_t, double lng_t) {
  const double d = haversine_km(lat0, lng0, lat_t, lng_t);
  return d * d;
}

namespace {

// Listed rows are scattered over the columns. The walk fetches the times of
// the rows this many positions ahead, and, this many groups ahead, the times
// of a group's first rows (its reference point's coordinates too), whose
// index positions it fetched as many groups before.
constexpr std::size_t kRowsAhead = 16;
constexpr std::size_t kGroupsAhead = 8;

// One group's walk: the reference row (the first usable one) and the stop,
// the position of the first usable row past the limit (the group's end when
// none is). A row at or before the limit never stops the walk, so only rows
// past it are tested for usability: most listed rows cost one read, of their
// time. The stop is found in two steps: `walk` finds the first row past the
// limit, `settle` (a group later, once its coordinates have arrived) tests
// that row and walks on if it is not usable.
struct GroupWalk {
  bool counted = false;
  std::size_t ref = 0, ref_pos = 0, stop = 0, end = 0;
  double limit = 0.0;
};

class DisplacementWalk {
 public:
  DisplacementWalk(const UsableMsRow& rows, std::span<const std::size_t> indices, std::span<const std::size_t> ends,
                   double delta_s)
      : rows_(rows), indices_(indices), ends_(ends), n_(rows.latitudes.size()), delta_s_(delta_s) {}

  std::size_t groups() const { return ends_.size(); }

  // Hints the index positions group g lists first (read by fetch_ahead later).
  void fetch_positions(std::size_t g) const {
    const auto [b, e] = positions_from_ends(ends_, g);
    if (b < e) __builtin_prefetch(indices_.data() + b);
  }

  // Hints the rows group g will read first.
  void fetch_ahead(std::size_t g) const {
    const auto [b, e] = positions_from_ends(ends_, g);
    for (std::size_t p = b; p < e && p < b + kRowsAhead; ++p) {
      const std::size_t r = indices_[p];
      if (r >= n_) continue;
      __builtin_prefetch(rows_.timestamps_ms.data() + r);
      if (p == b) fetch_coordinates(r);
    }
  }

  GroupWalk walk(std::size_t g) const {
    GroupWalk w;
    const auto [b, e] = positions_from_ends(ends_, g);
    double t = 0.0;
    std::size_t p = b;
    for (; p < e; ++p) {
      const std::size_t r = indices_[p];
      if (r < n_ && rows_.usable(r, t)) {
        w.ref = r;
        break;
      }
    }
    if (p == e) return w;
    w.counted = true;
    w.ref_pos = p;
    w.end = e;
    w.limit = delta_s_ + t;
    // A NaN limit stops at the reference row as a negative lag does.
    w.stop = t <= w.limit ? past_limit(p + 1, w) : p;
    // The rows settle and lag will most likely read: the stop and the one before.
    if (w.stop < e) fetch_coordinates_at(w.stop);
    if (w.stop > p + 1) fetch_coordinates_at(w.stop - 1);
    return w;
  }

  // The stop made final: a row past the limit that is not usable does not stop the walk.
  void settle(GroupWalk& w) const {
    while (w.stop > w.ref_pos && w.stop < w.end) {
      const std::size_t r = indices_[w.stop];
      if (r < n_ && rows_.located(r)) return;
      w.stop = past_limit(w.stop + 1, w);
    }
  }

  // The lag point of a settled walk: the last usable row before the stop
  // (every usable row there is within the limit), else the reference row.
  std::size_t lag(const GroupWalk& w) const {
    for (std::size_t p = w.stop; p > w.ref_pos + 1;) {
      --p;
      const std::size_t r = indices_[p];
      double t;
      if (r < n_ && rows_.usable(r, t) && t <= w.limit) return r;
    }
    return w.ref;
  }

 private:
  // The first position from p on whose row has a time past the limit.
  std::size_t past_limit(std::size_t p, const GroupWalk& w) const {
    for (; p < w.end; ++p) {
      if (p + kRowsAhead < w.end)
        if (const std::size_t ahead = indices_[p + kRowsAhead]; ahead < n_)
          __builtin_prefetch(rows_.timestamps_ms.data() + ahead);
      const std::size_t r = indices_[p];
      double t;
      if (r < n_ && rows_.time_of(r, t) && !(t <= w.limit)) return p;
    }
    return w.end;
  }
  void fetch_coordinates(std::size_t r) const {
    __builtin_prefetch(rows_.latitudes.data() + r);
    __builtin_prefetch(rows_.longitudes.data() + r);
  }
  void fetch_coordinates_at(std::size_t p) const {
    if (const std::size_t r = indices_[p]; r < n_) fetch_coordinates(r);
  }

  const UsableMsRow& rows_;
  std::span<const std::size_t> indices_, ends_;
  std::size_t n_;
  double delta_s_;
};

}  // namespace

Result<double> mean_square_displacement_indexed(const UsableMsRow& rows, std::span<const std::size_t> indices,
                                                std::span<const std::size_t> ends, double delta_s) {
  const std::size_t n = rows.latitudes.size();
  if (rows.longitudes.size() != n) return fail(msg::kLatLonLength);
  if (Status s = validate_indexed_ends(n, indices, ends); !s) return fail(s.error());
  if (rows.timestamps_ms.size() != n) return fail(msg::kDisplacementSecondsLength);
  for (std::size_t k = 0; k < rows.n_bitmaps; ++k)
    if (rows.bitmaps[k]->size() < n) internal_failure("validity bitmaps cover the coordinate rows");
  const DisplacementWalk walks(rows, indices, ends, delta_s);
  double sum = 0.0;
  std::size_t counted = 0;
  // A group's walk is settled and its lag point looked up once the next group
  // has been walked, so that their coordinates arrive meanwhile; sums still
  // run in group order.
  GroupWalk pending;
  auto finish = [&](GroupWalk& w) {
    ++counted;
    walks.settle(w);
    // A group whose lag point is its reference adds 0 and still counts.
    if (const std::size_t lag = walks.lag(w); lag != w.ref)
      sum += square_displacement_km2(rows.latitudes[w.ref], rows.longitudes[w.ref], rows.latitudes[lag],
                                     rows.longitudes[lag]);
  };
  for (std::size_t g = 0; g < walks.groups(); ++g) {
    if (g + 2 * kGroupsAhead < walks.groups()) walks.fetch_positions(g + 2 * kGroupsAhead);
    if (g + kGroupsAhead < walks.groups()) walks.fetch_ahead(g + kGroupsAhead);
    GroupWalk w = walks.walk(g);
    if (pending.counted) finish(pending);
    pending = w;
  }
  if (pending.counted) finish(pending);
  return counted == 0 ? 0.0 : sum / static_cast<double>(counted);
}

}  // namespace trakelo
