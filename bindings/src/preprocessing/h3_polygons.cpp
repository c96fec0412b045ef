// h3_polygons_to_cells.
#include "preprocessing/h3_polygons.h"

#include "preprocessing/h3_cells.h"
#include "utils/binder.h"
#include "utils/py_helpers.h"
#include "utils/sequence_args.h"

namespace trakelo::py {

namespace {

TRAKELO_FUNCTION(h3_polygons_to_cells,
                 "h3_polygons_to_cells(polygons, resolution)\n--\n\n"
                 "H3 cells at `resolution` whose centres lie inside any of the polygons, as\n"
                 "one ascending list without repetitions. A polygon is a list of rings (the\n"
                 "exterior, then holes) of (longitude, latitude) tuples in degrees.") {
  // Argument 0 is the nested polygon sequence and argument 1 is the resolution.
  auto a = bind(args, nargs, kwnames);
  // One name serves every nesting level, so a malformed polygon, ring or coordinate pair is always
  // reported as "polygons".
  const char* name = "polygons";
  // The outer map walks the polygons and the inner map walks each polygon's rings. Each ring
  // becomes a list of (longitude, latitude) double pairs, exterior first and then holes.
  std::vector<h3::Polygon> polygons = sequence_map(a[0], name, [&](PyObject* polygon) {
    return sequence_map(polygon, name, [&](PyObject* ring) { return sequence_f64_pairs(ring, name); });
  });
  const std::uint8_t resolution = arg_u8(a[1], "resolution");
  // resolve_resolution checks the byte and yields the int the kernel takes; a rejected resolution
  // becomes a Python exception through unwrap.
  const int res = unwrap(resolve_resolution(resolution));
  // The polygons are moved into the kernel inside the lock-free section, which touches no Python
  // objects.
  std::vector<std::uint64_t> cells =
      unwrap(allow_threads([&] { return h3_polygons_to_cells_impl(std::move(polygons), res); }));
  // The list is sized up front and each slot is filled once. PyList_SET_ITEM steals the new int's
  // reference, and Ref owns the list, so an error part way through frees the list together with
  // the ints already stored.
  Ref out(check(PyList_New(static_cast<Py_ssize_t>(cells.size()))));
  for (std::size_t i = 0; i < cells.size(); ++i)
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), check(PyLong_FromUnsignedLongLong(cells[i])));
  // release hands the list's reference to the caller.
  return out.release();
}

}  // namespace
}  // namespace trakelo::py
