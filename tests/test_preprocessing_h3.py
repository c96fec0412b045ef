"""H3 cells, centres, boundaries, polygon coverage and cell clustering,
compared with the `h3` package where it has the same operation."""

import math

import numpy as np
import pyarrow as pa
import pytest

from conftest import SANITIZED, run_all_cpus, run_single_cpu
from columns import u64

h3 = pytest.importorskip("h3")

NO_CELL = 2**64 - 1
NAN = float("nan")
INF = float("inf")


def points():
    rng = np.random.default_rng(3)
    n = 300
    lat = np.degrees(np.arcsin(rng.uniform(-1, 1, n)))
    lng = rng.uniform(-180, 180, n)
    special_lat = [90.0, -90.0, 89.9999, -89.9999, 0.0, 10.0, -10.0, 64.7, 0.0, 45.0]
    special_lng = [0.0, 0.0, 123.0, -45.0, 180.0, -180.0, 179.99999, -179.99999, 0.0, 10.0]
    # Pentagon centres at resolution 0 (every resolution has a pentagon there).
    pents = [h3.cell_to_latlng(p) for p in h3.get_pentagons(0)]
    lat = np.concatenate([lat, special_lat, [p[0] for p in pents]])
    lng = np.concatenate([lng, special_lng, [p[1] for p in pents]])
    return lat, lng


@pytest.mark.parametrize("res", range(16))
def test_cells_centres_boundaries_equal_h3(core, res):
    lat, lng = points()
    cells = core.latlng_to_h3_arrow(pa.array(lat), pa.array(lng), res).to_pylist()
    expect = [h3.str_to_int(h3.latlng_to_cell(a, b, res)) for a, b in zip(lat, lng)]
    assert cells == expect
    assert core.latlng_to_h3_numpy(lat, lng, res).tolist() == expect
    c_lat, c_lng = core.h3_to_latlng_arrow(u64(cells))
    ref = [h3.cell_to_latlng(h3.int_to_str(c)) for c in cells]
    assert c_lat.to_pylist() == [r[0] for r in ref] and c_lng.to_pylist() == [r[1] for r in ref]
    cc, clat, clng = core.latlng_to_h3_centered_arrow(pa.array(lat), pa.array(lng), res)
    assert cc.to_pylist() == cells and clat.to_pylist() == c_lat.to_pylist() and clng.to_pylist() == c_lng.to_pylist()
    rings = core.h3_cells_to_boundaries(cells)
    for c, ring in zip(cells, rings):
        b = [(lng_, lat_) for lat_, lng_ in h3.cell_to_boundary(h3.int_to_str(c))]
        assert ring == b + [b[0]]


def test_point_edge_cases(core):
    cells = core.latlng_to_h3_arrow(pa.array([NAN, 1.0, None, 100.0]), pa.array([1.0, INF, 1.0, 1.0]), 5).to_pylist()
    assert cells[:3] == [None, None, None] and cells[3] is not None
    c, la, lo = core.latlng_to_h3_centered_arrow(pa.array([NAN, 1.0]), pa.array([1.0, None]), 5)
    assert c.to_pylist() == [None, None] and la.to_pylist() == [None, None] and lo.to_pylist() == [None, None]
    assert core.latlng_to_h3_numpy(np.array([NAN, 0.0]), np.array([0.0, -INF]), 3).tolist() == [NO_CELL, NO_CELL]
    la, lo = core.h3_to_latlng_arrow(u64([0, NO_CELL, None]))
    assert la.to_pylist() == [None] * 3 and lo.to_pylist() == [None] * 3
    empty = core.latlng_to_h3_arrow(pa.array([], pa.float64()), pa.array([], pa.float64()), 0)
    assert empty.to_pylist() == [] and str(empty.type) == "uint64"
    assert core.latlng_to_h3_numpy(np.array([]), np.array([]), 0).dtype == np.uint64


def test_unequal_lengths_use_the_shorter_column(core):
    long = pa.array([1.0, 2.0, 3.0, None, 5.0])
    short = pa.array([1.0, None, 3.0])
    for a, b in [(long, short), (short, long)]:
        out = core.latlng_to_h3_arrow(a, b, 4).to_pylist()
        assert len(out) == 3 and out[1] is None and out[0] is not None
        assert len(core.latlng_to_h3_centered_arrow(a, b, 4)[0]) == 3
    assert len(core.latlng_to_h3_numpy(np.zeros(5), np.zeros(2), 4)) == 2


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda c: c.latlng_to_h3_arrow(pa.array([1.0]), pa.array([1.0]), 16), ValueError,
         "H3 resolution must be between 0 and 15, got 16"),
        (lambda c: c.latlng_to_h3_arrow(pa.array([1]), pa.array([1.0]), 16), ValueError, "got 16"),
        (lambda c: c.latlng_to_h3_arrow(pa.array([1.0]), pa.array([1.0]), 256), OverflowError, ""),
        (lambda c: c.latlng_to_h3_arrow(pa.array([1.0]), pa.array([1.0]), -1), OverflowError, ""),
        (lambda c: c.latlng_to_h3_arrow(pa.array([1]), pa.array([1.0]), 3), ValueError,
         "expected float64 Arrow array for latitudes"),
        (lambda c: c.latlng_to_h3_numpy(np.zeros(2, np.float32), np.zeros(2), 3), TypeError, "latitudes"),
        (lambda c: c.latlng_to_h3_numpy(np.zeros(4)[::2], np.zeros(2), 3), TypeError,
         "The given array is not contiguous or is misaligned."),
        (lambda c: c.latlng_to_h3_numpy(np.zeros(2), np.zeros(2), 16), ValueError, "got 16"),
        (lambda c: c.h3_to_latlng_arrow(pa.array([1.0])), ValueError, "expected uint64 Arrow array for cells"),
        (lambda c: c.h3_cells_to_boundaries([0]), ValueError, "invalid cell index (got 0): invalid index mode"),
        (lambda c: c.h3_cells_to_boundaries("abc"), TypeError, "argument 'cells'"),
        (lambda c: c.h3_cells_to_boundaries([-1]), OverflowError, ""),
    ],
)
def test_conversion_errors(core, call, exc, text):
    with pytest.raises(exc) as e:
        call(core)
    assert text in str(e.value)


def test_cell_validity_reasons(core):
    good = h3.str_to_int(h3.latlng_to_cell(10.0, 20.0, 5))
    pent = h3.str_to_int(h3.get_pentagons(2)[0])
    res_bits = lambda h, r: (h & ~(15 << 52)) | (r << 52)
    cases = {
        NO_CELL: "tainted reserved bits",
        good | (1 << 57): "tainted reserved bits",
        (good & ~(15 << 59)) | (2 << 59): "invalid index mode",
        (good & ~(127 << 45)) | (122 << 45): "invalid base cell",
        res_bits(good, 4): "invalid unused direction pattern",
        good | (7 << ((15 - 3) * 3)): "unexpected unused direction",
        (pent & ~(7 << ((15 - 1) * 3))) | (1 << ((15 - 1) * 3)): "pentagonal cell index with a deleted subsequence",
    }
    for value, reason in cases.items():
        assert not h3.is_valid_cell(h3.int_to_str(value))
        with pytest.raises(ValueError, match=r"^invalid cell index \(got %d\): %s$" % (value, reason)):
            core.h3_cells_to_boundaries([good, value])
    # A pentagon at resolution 0: five vertices, closed ring of six.
    assert len(core.h3_cells_to_boundaries([h3.str_to_int(h3.get_pentagons(0)[0])])[0]) == 6


def ref_polygon_cells(polygons, res):
    out = set()
    for rings in polygons:
        swap = [[(b, a) for a, b in ring] for ring in rings]
        out |= {h3.str_to_int(c) for c in h3.polygon_to_cells(h3.LatLngPoly(swap[0], *swap[1:]), res)}
    return sorted(out)


def closed(ring):
    return ring + [ring[0]]


SQUARE = closed([(-122.5, 37.7), (-122.3, 37.7), (-122.3, 37.85), (-122.5, 37.85)])
HOLE = closed([(-122.45, 37.75), (-122.35, 37.75), (-122.35, 37.8), (-122.45, 37.8)])
ANTI = closed([(179.0, -16.0), (-179.0, -16.0), (-179.0, -18.0), (179.0, -18.0)])
OVER = closed([(-122.4, 37.8), (-122.2, 37.8), (-122.2, 37.9), (-122.4, 37.9)])


@pytest.mark.parametrize(
    "polygons, res",
    [([[SQUARE]], 8), ([[SQUARE, HOLE]], 9), ([[ANTI]], 6), ([[SQUARE], [OVER]], 7), ([[SQUARE, SQUARE]], 8),
     ([[closed([(0.0, 0.0), (1e-6, 0.0), (1e-6, 1e-6)])]], 5), ([], 5)],
)
def test_polygon_coverage_equals_h3(core, polygons, res):
    got = core.h3_polygons_to_cells(polygons, res)
    assert got == ref_polygon_cells(polygons, res)
    assert all(a < b for a, b in zip(got, got[1:]))


def test_open_rings_are_closed(core):
    assert core.h3_polygons_to_cells([[SQUARE[:-1]]], 8) == core.h3_polygons_to_cells([[SQUARE]], 8)
    tri = [(0.0, 0.0), (1.0, 0.0), (0.0, 1.0)]
    assert core.h3_polygons_to_cells([[tri + [tri[0]]]], 6)
    # A boundary passed back as a ring covers its own cell.
    cell = h3.str_to_int(h3.latlng_to_cell(37.8, -122.4, 7))
    assert cell in core.h3_polygons_to_cells([core.h3_cells_to_boundaries([cell])], 7)


def wavy(lng0, lat0, radius, n, wobble):
    """Closed ring of n vertices whose radius (degrees) swings by `wobble`."""
    pts = []
    for i in range(n):
        t = 2 * math.pi * i / n
        r = radius * (1 + wobble * math.sin(7 * t) + 0.3 * wobble * math.sin(31 * t))
        pts.append((lng0 + r * math.cos(t), lat0 + r * math.sin(t)))
    return closed(pts)


def zigzag(lng0, lat0, radius, n, seed):
    """Star of n vertices at random radii: every edge crosses many latitudes."""
    rng = np.random.default_rng(seed)
    rad = radius * (0.3 + 0.7 * rng.random(n))
    return closed([(lng0 + rad[i] * math.cos(2 * math.pi * i / n), lat0 + rad[i] * math.sin(2 * math.pi * i / n))
                   for i in range(n)])


def small_polygons(count, seed):
    rng = np.random.default_rng(seed)
    return [[wavy(rng.uniform(-3, 3), rng.uniform(40, 44), rng.uniform(0.005, 0.04), int(rng.integers(4, 40)), 0.1)]
            for _ in range(count)]


# Rings of many vertices (tested through an edge index), holes of many
# vertices, rings along the antimeridian, rings through cell vertices and
# centres (where the library nudges the point it tests), and many polygons.
CELL = h3.latlng_to_cell(37.8, -122.4, 6)
CELL_RINGS = [[closed([(b, a) for a, b in h3.cell_to_boundary(c)])] for c in h3.cell_to_children(CELL, 8)[:60]]
CENTRES = closed([(b, a) for a, b in (h3.cell_to_latlng(c) for c in h3.grid_ring(CELL, 3))])


@pytest.mark.parametrize(
    "polygons, res",
    [([[wavy(10.0, 45.0, 0.3, 700, 0.2)]], 8),
     ([[wavy(10.0, 45.0, 0.3, 700, 0.2), wavy(10.0, 45.0, 0.1, 300, 0.3), wavy(10.2, 45.0, 0.03, 50, 0.1)]], 9),
     ([[zigzag(-70.0, -30.0, 0.5, 3000, 1)]], 8),
     ([[wavy(-179.95, 65.0, 0.6, 500, 0.1)]], 7),
     ([[wavy(179.9, -20.0, 0.4, 200, 0.2), wavy(179.9, -20.0, 0.1, 40, 0.0)]], 8),
     (CELL_RINGS, 8), (CELL_RINGS, 9), ([[CENTRES]], 7), ([[CENTRES]], 8),
     (small_polygons(400, 3), 10)],
)
def test_polygon_coverage_of_many_vertices_equals_h3(core, polygons, res):
    assert core.h3_polygons_to_cells(polygons, res) == ref_polygon_cells(polygons, res)


def comb(lng0, lat0, width, height, teeth, gap):
    """Closed ring of `teeth` vertical bars `width` degrees wide in all, each
    separated by a slot `gap` of a bar's pitch wide, joined along the bottom."""
    pitch = width / teeth
    pts = [(lng0, lat0)]
    for t in range(teeth):
        x = lng0 + t * pitch
        pts += [(x, lat0 + height), (x + pitch * (1 - gap), lat0 + height), (x + pitch * (1 - gap), lat0 + 0.05 * height)]
    pts += [(lng0 + width, lat0 + 0.05 * height), (lng0 + width, lat0)]
    return closed(pts)


def grid_aligned(cell, res):
    """Rectangle whose corners are the centres of cells around `cell`."""
    lat, lng = h3.cell_to_latlng(cell)
    far = h3.grid_ring(cell, 40)
    lats = [h3.cell_to_latlng(c)[0] for c in far]
    lngs = [h3.cell_to_latlng(c)[1] for c in far]
    return closed([(min(lngs), min(lats)), (max(lngs), min(lats)), (max(lngs), max(lats)), (min(lngs), max(lats))])


# Large polygons, where whole blocks of cells far from every edge are taken
# without testing each centre: slots narrower than a block, a hole larger than
# many blocks with an island in it, edges along rows of cell centres, the
# latitudes where blocks stop being used, longitudes past 180 without the
# antimeridian heuristic, and a pentagon.
PENTAGON = h3.get_pentagons(5)[3]


@pytest.mark.parametrize(
    "polygons, res",
    [([[comb(5.0, 45.0, 0.6, 0.3, 40, 0.5)]], 9),
     ([[comb(5.0, 45.0, 0.6, 0.3, 12, 0.02)]], 10),
     ([[wavy(-3.0, 40.0, 0.5, 60, 0.1), wavy(-3.0, 40.0, 0.35, 40, 0.1)], [wavy(-3.0, 40.0, 0.1, 20, 0.1)]], 8),
     ([[grid_aligned(h3.latlng_to_cell(-33.9, 151.2, 8), 8)]], 8),
     ([[wavy(30.0, 84.5, 1.0, 80, 0.1)]], 9),
     ([[wavy(20.0, -85.5, 1.5, 80, 0.1)]], 8),
     ([[closed([(178.0, 10.0), (182.0, 10.0), (182.0, 12.0), (178.0, 12.0)])]], 7),
     ([[wavy(*reversed(h3.cell_to_latlng(PENTAGON)), 0.6, 90, 0.05)]], 8)],
)
def test_polygon_coverage_by_blocks_equals_h3(core, polygons, res):
    got = core.h3_polygons_to_cells(polygons, res)
    assert len(got) > 2000
    assert got == ref_polygon_cells(polygons, res)


COVERAGE_THREAD_SCRIPT = """
import hashlib, json, math, sys
sys.path.insert(0, %r)
from test_preprocessing_h3 import small_polygons, wavy, zigzag
import trakelo._core as core
polygons = small_polygons(300, 4) + [[wavy(0.0, 42.0, 0.2, 400, 0.2), zigzag(0.0, 42.0, 0.08, 500, 2)]]
cells = core.h3_polygons_to_cells(polygons, 10)
rings = core.h3_cells_to_boundaries(cells[::7])
result = hashlib.sha256(json.dumps([cells, rings]).encode()).hexdigest()
""" % str(__import__("pathlib").Path(__file__).parent)


def test_coverage_and_boundaries_one_cpu_equal_all_cpus():
    assert run_single_cpu(COVERAGE_THREAD_SCRIPT) == run_all_cpus(COVERAGE_THREAD_SCRIPT)


def test_boundaries_past_one_block(core):
    # More cells than one release of the lock handles: the rings are the same
    # as one by one, every list is left to the collector, and the first invalid
    # value in input order is reported whichever block holds it.
    import gc

    base = h3.str_to_int(h3.latlng_to_cell(48.0, 11.0, 3))
    cells = [h3.str_to_int(c) for c in h3.cell_to_children(h3.int_to_str(base), 9)][:70000]
    rings = core.h3_cells_to_boundaries(cells)
    assert len(rings) == len(cells)
    for i in (0, 1, 65535, 65536, len(cells) - 1):
        assert rings[i] == core.h3_cells_to_boundaries([cells[i]])[0]
    assert gc.is_tracked(rings) and all(gc.is_tracked(r) for r in rings[::997])
    bad = list(cells)
    bad[66000] = 0
    bad[69000] = NO_CELL
    with pytest.raises(ValueError, match=r"^invalid cell index \(got 0\): invalid index mode$"):
        core.h3_cells_to_boundaries(bad)
    bad[1000] = NO_CELL
    with pytest.raises(ValueError, match=r"tainted reserved bits$"):
        core.h3_cells_to_boundaries(bad)


@pytest.mark.parametrize(
    "polygons, res, exc, text",
    [
        ([[]], 5, ValueError, "polygon must have an exterior ring"),
        ([[[(0.0, 0.0), (1.0, 0.0), (0.0, 1.0)]]], 5, ValueError,
         "polygon exterior ring must have at least four coordinates"),
        ([[SQUARE, [(0.0, 0.0), (1.0, 1.0)]]], 5, ValueError, "polygon interior ring must have at least four coordinates"),
        ([[closed([(0.0, 181.0), (1.0, 0.0), (1.0, 1.0)])]], 5, ValueError, "every coordinate of the exterior must be valid"),
        ([[SQUARE, closed([(0.0, NAN), (1.0, 0.0), (1.0, 1.0)])]], 5, ValueError,
         "every coordinate of the exterior must be valid"),
        ([[SQUARE]], 16, ValueError, "H3 resolution must be between 0 and 15, got 16"),
        ([[[[0.0, 0.0], (1.0, 0.0), (1.0, 1.0), (0.0, 0.0)]]], 5, TypeError, "argument 'polygons'"),
        ([[[(0.0, 0.0, 1.0)]]], 16, TypeError, "expected tuple of length 2, but got tuple of length 3"),
        ("abc", 5, TypeError, "argument 'polygons'"),
    ],
)
def test_polygon_errors(core, polygons, res, exc, text):
    with pytest.raises(exc, match=None) as e:
        core.h3_polygons_to_cells(polygons, res)
    assert text in str(e.value)


def test_polygon_latitude_95_is_not_refused(core):
    core.h3_polygons_to_cells([[closed([(0.0, 80.0), (10.0, 80.0), (10.0, 95.0), (0.0, 95.0)])]], 2)


def test_huge_coverage_is_a_memory_error(core):
    world = closed([(-179.0, -85.0), (179.0, -85.0), (179.0, 85.0), (-179.0, 85.0)])
    if SANITIZED:
        pytest.skip("the sanitizer's allocator reports rather than refuses")
    with pytest.raises(MemoryError):
        core.h3_polygons_to_cells([[world]], 15)


def cluster(core, lat, lng, ends, res=9, min_samples=1):
    return core.h3_cluster_labels_arrow(pa.array(lat, pa.float64()), pa.array(lng, pa.float64()), u64(ends), res,
                                        min_samples).to_pylist()


def ring_cells(centre, k):
    return [h3.cell_to_latlng(c) for c in h3.grid_ring(centre, k)]


def test_cluster_components_and_order(core):
    centre = h3.latlng_to_cell(45.0, 9.0, 9)
    c0 = h3.cell_to_latlng(centre)
    n1 = ring_cells(centre, 1)[0]
    far = h3.cell_to_latlng(h3.grid_ring(centre, 2)[3])
    two_away = h3.cell_to_latlng(h3.grid_ring(centre, 2)[0])
    # Dense centre + dense neighbour joined (5 rows); a dense cell two rings
    # away is its own cluster; a sparse row is noise.
    pts = [c0] * 3 + [n1] * 2 + [far] * 2 + [two_away]
    labels = cluster(core, [p[0] for p in pts], [p[1] for p in pts], [len(pts)], min_samples=2)
    assert labels == [0] * 5 + [1] * 2 + [-1]
    # Tie on count: the cluster whose first row comes first gets 0; numbering
    # restarts in each group; empty groups are allowed.
    pts2 = [far] * 2 + [c0] * 2
    labels = cluster(core, [p[0] for p in pts + pts2], [p[1] for p in pts + pts2], [len(pts), len(pts), 12],
                     min_samples=2)
    assert labels[8:] == [0, 0, 1, 1]
    # min_samples larger than every group: all noise.
    assert cluster(core, [c0[0]] * 3, [c0[1]] * 3, [3], min_samples=4) == [-1] * 3
    assert core.h3_cluster_labels_arrow(pa.array([], pa.float64()), pa.array([], pa.float64()), u64([]), 9,
                                        1).to_pylist() == []


@pytest.mark.parametrize(
    "lat, lng, ends, res, ms, exc, text",
    [
        ([1.0], [1.0], [1], 16, 1, ValueError, "H3 resolution must be between 0 and 15"),
        ([None], [1.0], [1], 16, 1, ValueError, "H3 resolution must be between 0 and 15"),
        ([1.0, 2.0], [1.0], [2], 9, 0, ValueError, "latitude and longitude arrays must have the same length"),
        ([1.0], [1.0], [1], 9, 0, ValueError, "min_samples must be at least 1"),
        ([1.0, 2.0], [1.0, 2.0], [1], 9, 1, ValueError, "group_ends must be sorted and end at the coordinate length"),
        ([1.0, 2.0], [1.0, 2.0], [2, 1, 2], 9, 1, ValueError, "group_ends must be sorted"),
        ([1.0], [1.0], [], 9, 1, ValueError, "group_ends must be sorted"),
        ([1.0, 1.0, 1.0, NAN], [1.0, 2.0, 3.0, 4.5], [4], 9, 1, ValueError,
         "invalid latitude/longitude at row 3: (NaN, 4.5)"),
        ([1e-7, 2.0], [-INF, 2.0], [2], 9, 1, ValueError, "invalid latitude/longitude at row 0: (0.0000001, -inf)"),
        ([None], [1.0], [1], 9, 1, ValueError, "Arrow array for latitudes must not contain nulls"),
    ],
)
def test_cluster_errors(core, lat, lng, ends, res, ms, exc, text):
    with pytest.raises(exc) as e:
        cluster(core, lat, lng, ends, res, ms)
    assert text in str(e.value)


THREAD_SCRIPT = """
import numpy as np, pyarrow as pa, hashlib
import trakelo._core as core
rng = np.random.default_rng(5)
n = 60000
lat = 45 + rng.normal(0, 0.02, n)
lng = 9 + rng.normal(0, 0.02, n)
ends = np.sort(rng.integers(0, n, 40)).astype(np.uint64)
ends[-1] = n
a, b = pa.array(lat), pa.array(lng)
parts = [np.asarray(core.latlng_to_h3_arrow(a, b, 9)), core.latlng_to_h3_numpy(lat, lng, 8),
         np.asarray(core.h3_cluster_labels_arrow(a, b, pa.array(ends), 9, 3))]
parts += [np.asarray(x) for x in core.latlng_to_h3_centered_arrow(a, b, 10)]
result = hashlib.sha256(b"".join(p.tobytes() for p in parts)).hexdigest()
"""


def test_one_cpu_equals_all_cpus():
    assert run_single_cpu(THREAD_SCRIPT) == run_all_cpus(THREAD_SCRIPT)
