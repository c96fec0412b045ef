// latlng_to_h3_arrow, latlng_to_h3_numpy, latlng_to_h3_centered_arrow,
// h3_to_latlng_arrow, h3_cells_to_boundaries.
#include "preprocessing/h3_cells.h"

#include <algorithm>

#include "preprocessing/py_messages.h"
#include "utils/arrow_result.h"
#include "utils/binder.h"
#include "utils/numpy_bridge.h"
#include "utils/py_helpers.h"
#include "utils/sequence_args.h"

namespace trakelo::py {

namespace {

// The two coordinate columns of a point conversion, checked in order; the
// row mask covers only the rows both columns have.
struct PointColumns {
  Array lat_array, lng_array;
  std::span<const double> lat, lng;
  ValidRows valid;
  int res = 0;
};

PointColumns point_columns(const auto& a) {
  PointColumns p;
  p.lat_array = import_array(a[0]);
  p.lng_array = import_array(a[1]);
  const std::uint8_t resolution = arg_u8(a[2], "resolution");
  p.res = unwrap(resolve_resolution(resolution));
  const ColumnView& lat = as_nullable_f64_array(*p.lat_array, "latitudes");
  const ColumnView& lng = as_nullable_f64_array(*p.lng_array, "longitudes");
  p.lat = f64_values(lat);
  p.lng = f64_values(lng);
  p.valid = lat.size() <= lng.size() ? arrow_valid_rows({&lat, &lng}) : arrow_valid_rows({&lng, &lat});
  return p;
}

TRAKELO_FUNCTION(latlng_to_h3_arrow,
                 "latlng_to_h3_arrow(latitudes, longitudes, resolution)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  PointColumns p = point_columns(a);
  std::vector<std::uint64_t> cells =
      allow_threads([&] { return h3::batch_latlng_to_cells(p.lat, p.lng, p.res, mask_span(p.valid)); });
  return u64_results_into_arrow_nullable(std::move(cells));
}

TRAKELO_FUNCTION(latlng_to_h3_numpy,
                 "latlng_to_h3_numpy(latitudes, longitudes, resolution)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  ensure_numpy();
  PyArrayObject* lat_array = borrow_numpy_1d(a[0], NPY_FLOAT64, "latitudes");
  Ref lat_ref = Ref::borrow(reinterpret_cast<PyObject*>(lat_array));
  PyArrayObject* lng_array = borrow_numpy_1d(a[1], NPY_FLOAT64, "longitudes");
  Ref lng_ref = Ref::borrow(reinterpret_cast<PyObject*>(lng_array));
  const std::uint8_t resolution = arg_u8(a[2], "resolution");
  const int res = unwrap(resolve_resolution(resolution));
  std::span<const double> lat = numpy_span<double>(lat_array);
  std::span<const double> lng = numpy_span<double>(lng_array);
  std::vector<std::uint64_t> cells = allow_threads([&] { return h3::batch_latlng_to_cells(lat, lng, res); });
  return numpy_from_vector(std::move(cells));
}

TRAKELO_FUNCTION(latlng_to_h3_centered_arrow,
                 "latlng_to_h3_centered_arrow(latitudes, longitudes, resolution)\n--\n\n"
                 "H3 cell of every point at `resolution` with that cell's centre: a tuple\n"
                 "(cells, centre latitudes, centre longitudes) of Arrow arrays, null where\n"
                 "the point has no cell.") {
  auto a = bind(args, nargs, kwnames);
  PointColumns p = point_columns(a);
  CenteredCells c =
      allow_threads([&] { return batch_latlng_to_h3_centered(p.lat, p.lng, p.res, mask_span(p.valid)); });
  Ref cells(check(u64_results_into_arrow_nullable(std::move(c.cells))));
  Ref lat(check(f64_results_into_arrow_nullable(std::move(c.lat))));
  Ref lng(check(f64_results_into_arrow_nullable(std::move(c.lng))));
  return PyTuple_Pack(3, cells.get(), lat.get(), lng.get());
}

TRAKELO_FUNCTION(h3_to_latlng_arrow,
                 "h3_to_latlng_arrow(cells)\n--\n\n") {
  auto a = bind(args, nargs, kwnames);
  Array cells_array = import_array(a[0]);
  const ColumnView& cells_view = as_nullable_u64_array(*cells_array, "cells");
  std::span<const std::uint64_t> cells = values_of<std::uint64_t>(cells_view);
  ValidRows valid = arrow_valid_rows({&cells_view});
  auto [lat, lng] = allow_threads([&] {
    auto pairs = h3::batch_cells_to_latlng(cells, mask_span(valid));
    std::pair<std::vector<double>, std::vector<double>> out;
    out.first.resize(pairs.size());
    out.second.resize(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) std::tie(out.first[i], out.second[i]) = pairs[i];
    return out;
  });
  Ref lat_out(check(f64_results_into_arrow_nullable(std::move(lat))));
  Ref lng_out(check(f64_results_into_arrow_nullable(std::move(lng))));
  return PyTuple_Pack(2, lat_out.get(), lng_out.get());
}

// Cells per release of the lock in h3_cells_to_boundaries: bounds the vertex
// buffer that waits for its Python objects.
constexpr std::size_t kBoundaryBlock = 65536;

// A (longitude, latitude) tuple of new floats. It can never be part of a
// cycle, so the collector need not follow it (CPython untracks such tuples
// itself at its next collection).
PyObject* vertex_tuple(const std::pair<double, double>& v) {
  Ref lng(check(PyFloat_FromDouble(v.first)));
  Ref lat(check(PyFloat_FromDouble(v.second)));
  PyObject* t = check(PyTuple_New(2));
  PyTuple_SET_ITEM(t, 0, lng.release());
  PyTuple_SET_ITEM(t, 1, lat.release());
  PyObject_GC_UnTrack(t);
  return t;
}

// The closed ring: every vertex, then the first one again. Returned untracked
// (see h3_cells_to_boundaries).
PyObject* ring_list(const h3::Boundary& b) {
  const Py_ssize_t n = b.count;
  Ref ring(check(PyList_New(n > 0 ? n + 1 : 0)));
  PyObject_GC_UnTrack(ring.get());
  for (Py_ssize_t j = 0; j < n; ++j) PyList_SET_ITEM(ring.get(), j, vertex_tuple(b.lng_lat[j]));
  if (n > 0) {
    PyObject* first = PyList_GET_ITEM(ring.get(), 0);
    Py_INCREF(first);
    PyList_SET_ITEM(ring.get(), n, first);
  }
  return ring.release();
}

TRAKELO_FUNCTION(h3_cells_to_boundaries,
                 "h3_cells_to_boundaries(cells)\n--\n\n"
                 "Boundary of every H3 cell as a closed list of (longitude, latitude) tuples\n"
                 "in degrees, the first vertex repeated at the end.") {
  auto a = bind(args, nargs, kwnames);
  std::vector<std::uint64_t> cells = sequence_u64(a[0], "cells");
  const std::span<const std::uint64_t> all(cells);
  // The lists are built untracked and handed to the collector once complete:
  // until then nothing else can reach them and they hold no cycle, while the
  // collections their allocations trigger would otherwise walk every list
  // built so far again and again.
  Ref out(check(PyList_New(static_cast<Py_ssize_t>(cells.size()))));
  PyObject_GC_UnTrack(out.get());
  // Block by block: the boundaries on the pool without the lock, then their
  // lists with it. A failing cell discards the blocks already built.
  for (std::size_t start = 0; start < all.size(); start += kBoundaryBlock) {
    const auto block = all.subspan(start, std::min(kBoundaryBlock, all.size() - start));
    const std::vector<h3::Boundary> rings = unwrap(allow_threads([&] { return cell_boundaries(block); }));
    for (std::size_t i = 0; i < rings.size(); ++i)
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(start + i), ring_list(rings[i]));
  }
  for (std::size_t i = 0; i < cells.size(); ++i) PyObject_GC_Track(PyList_GET_ITEM(out.get(), static_cast<Py_ssize_t>(i)));
  PyObject_GC_Track(out.get());
  return out.release();
}

}  // namespace
}  // namespace trakelo::py
