"""Module frame, argument binding, the Arrow/NumPy bridge and result arrays."""

import ctypes

import numpy as np
import pyarrow as pa
import pytest

import trakelo
import trakelo._core as core
from conftest import run_all_cpus, run_isolated

FIRST_NAMES = ["activity_counts", "interest_network", "mean_area_volume_arrow", "factorize_arrow"]
LAST_NAMES = ["PrivacyRiskResult", "privacy_assess_risk"]


def registration_order():
    import pathlib
    import re

    src = (pathlib.Path(__file__).parents[1] / "bindings/src/lib.cpp").read_text()
    block = src[src.index("kRegistrationOrder[] = {"):]
    block = block[: block.index("};")]
    return re.findall(r'"([A-Za-z0-9_]+)"', block)


def test_registration_list_is_complete_and_ordered():
    order = registration_order()
    assert len(order) == 169
    assert order[:4] == FIRST_NAMES and order[-2:] == LAST_NAMES
    # Only what is built is registered, in the fixed relative order.
    assert core.__all__ == [n for n in order if n in core.__all__]
    assert trakelo.__all__ == core.__all__
    for name in core.__all__:
        assert hasattr(core, name)


def test_functions_belong_to_the_module():
    for name in core.__all__:
        obj = getattr(core, name)
        if isinstance(obj, type):
            continue
        assert obj.__module__ == "trakelo._core"
        assert obj.__self__ is core
        assert obj.__text_signature__ is not None and obj.__text_signature__.startswith("(")


@pytest.mark.parametrize(
    "fn, signature",
    [
        ("haversine_km", "(lat1, lon1, lat2, lon2)"),
        ("haversine_m_batch", "(lat1, lng1, lat2, lng2)"),
        ("time_ordered_user_indices", "(uids, timestamps, num_groups=None)"),
        ("indexed_user_indices", "(uids, num_groups)"),
        ("single_user_indices", "(length)"),
        ("value_run_boundaries", "(values)"),
    ],
)
def test_text_signatures(fn, signature):
    assert getattr(core, fn).__text_signature__ == signature


def test_docstring_descriptions():
    assert core.haversine_m_batch.__doc__.splitlines()[-3:] == [
        "Elementwise Haversine distance (metres) between two same-length arrays of",
        "points, computed in parallel. See",
        "[`trakelo_core::utils::haversine::haversine_m_batch`].",
    ]
    assert "Do the coordinate columns hold only finite, non-null values?" in core.coordinates_all_finite.__doc__


DESCRIBED = set(
    """interest_network mean_area_volume_arrow haversine_m_batch bin_visitation_law_arrow
    aggregate_visitation_cells_arrow fit_truncated_powerlaw_grid daily_unique_location_histogram_arrow
    validate_timestamps_sorted coordinates_all_finite validate_timestamps_within_ends value_run_boundaries
    daily_motifs_indexed_joined daily_motifs_presorted_joined nearest_event_within_window
    expand_5min_trajectory_batch_indexed expand_5min_trajectory_with_imputation_batch_indexed
    trajectory_shape_signatures cluster_trajectory_shape_signatures latlng_to_h3_centered_arrow
    h3_polygons_to_cells h3_cells_to_boundaries od_edge_counts_presorted h3_cluster_labels_arrow
    common_part_of_commuters common_part_of_commuters_u64 common_part_of_links_u64
    kullback_leibler_divergence cluster_kmeans cluster_standardized_kmeans_arrow cluster_gmm
    privacy_assess_risk""".split()
)


DESCRIBED_CLASSES = {"RoadNetworkHandle"}


def test_only_the_documented_functions_carry_a_description():
    for name in core.__all__:
        obj = getattr(core, name)
        if isinstance(obj, type):
            assert bool(obj.__doc__) == (name in DESCRIBED_CLASSES), name
        else:
            assert bool(obj.__doc__) == (name in DESCRIBED), name


def test_internal_error_is_not_an_exception():
    # Reached only through broken invariants; checked through the class itself.
    import importlib

    mod = importlib.import_module("trakelo._core")
    assert not hasattr(mod, "InternalError")  # not registered


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: core.haversine_km(1, 2, 3), "haversine_km() missing 1 required positional argument: 'lon2'"),
        (lambda: core.haversine_km(1, 2), "haversine_km() missing 2 required positional arguments: 'lat2' and 'lon2'"),
        (lambda: core.haversine_km(), "haversine_km() missing 4 required positional arguments: 'lat1', 'lon1', 'lat2', and 'lon2'"),
        (lambda: core.haversine_km(1, 2, 3, 4, 5), "haversine_km() takes 4 positional arguments but 5 were given"),
        (lambda: core.single_user_indices(1, 2), "single_user_indices() takes 1 positional argument but 2 were given"),
        (lambda: core.time_ordered_user_indices(1, 2, 3, 4), "time_ordered_user_indices() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda: core.haversine_km(1, 2, 3, 4, bogus=1), "haversine_km() got an unexpected keyword argument 'bogus'"),
        (lambda: core.haversine_km(1, 2, 3, 4, lat1=1), "haversine_km() got multiple values for argument 'lat1'"),
        (lambda: core.haversine_km("a", 2, 3, 4), "argument 'lat1': must be real number, not str"),
        (lambda: core.single_user_indices("3"), "argument 'length': 'str' object cannot be interpreted as an integer"),
    ],
)
def test_argument_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_conversion_type_error_keeps_its_cause():
    with pytest.raises(TypeError) as info:
        core.haversine_km(1, None, 3, 4)
    assert str(info.value).startswith("argument 'lon1': ")
    assert isinstance(info.value.__cause__, TypeError)


@pytest.mark.parametrize("value", [-1, 2**64])
def test_out_of_range_integers_overflow(value):
    with pytest.raises(OverflowError):
        core.single_user_indices(value)


def test_keyword_arguments_bind_by_name():
    assert core.haversine_km(lon2=1.0, lat2=0.0, lon1=0.0, lat1=0.0) == core.haversine_km(0.0, 0.0, 0.0, 1.0)


# ----------------------------------------------------------------- haversine


@pytest.mark.parametrize(
    "args, expected",
    [
        ((0.0, 0.0, 0.0, 1.0), 111.19508023353),
        ((0.0, 0.0, 0.0, 180.0), 20015.114442035923),
        ((10.0, 20.0, 10.0, 20.0), 0.0),
        # Nearly antipodal: rounding pushes the intermediate above 1.
        ((-87.5, 0.0, 87.5, 180.0), 20015.114442035923),
    ],
)
def test_haversine_km(args, expected):
    assert core.haversine_km(*args) == pytest.approx(expected, rel=1e-12, abs=1e-12)


def test_haversine_km_nan_propagates():
    assert np.isnan(core.haversine_km(float("nan"), 0.0, 0.0, 0.0))


def test_haversine_m_batch_matches_scalar():
    rng = np.random.default_rng(1)
    a, b, c, d = (rng.uniform(-80, 80, 1000) for _ in range(4))
    out = core.haversine_m_batch(a, b, c, d)
    assert out.dtype == np.float64 and out.shape == (1000,)
    expected = [core.haversine_km(*p) * 1000 for p in zip(a, b, c, d)]
    assert np.array_equal(out, expected)


def great_circle_pairs(n=4000, seed=3):
    """Uniform, polar, nearly antipodal, tiny and huge-degree pairs."""
    rng = np.random.default_rng(seed)
    lat1 = rng.uniform(-90, 90, n)
    lon1 = rng.uniform(-540, 540, n)
    lat2 = rng.uniform(-90, 90, n)
    lon2 = rng.uniform(-540, 540, n)
    q = n // 5
    lat2[:q], lon2[:q] = -lat1[:q] + rng.normal(0, 1e-4, q), lon1[:q] + 180 + rng.normal(0, 1e-4, q)
    lat2[q:2 * q], lon2[q:2 * q] = lat1[q:2 * q] + rng.normal(0, 1e-6, q), lon1[q:2 * q] + rng.normal(0, 1e-6, q)
    lat1[2 * q:3 * q] = rng.choice([-90.0, 90.0], q) + rng.normal(0, 1e-3, q)
    lon1[3 * q:3 * q + 20] = rng.uniform(-1, 1, 20) * 10.0 ** rng.integers(13, 300, 20)
    lat1[3 * q + 20], lon2[3 * q + 21], lat2[3 * q + 22] = np.inf, np.nan, -np.inf
    return lat1, lon1, lat2, lon2


def test_great_circle_same_bits_on_every_path():
    lat1, lon1, lat2, lon2 = great_circle_pairs()
    scalar = np.array([core.haversine_km(*p) for p in zip(lat1, lon1, lat2, lon2)])
    np.testing.assert_array_equal(core.haversine_m_batch(lat1, lon1, lat2, lon2), scalar * 1000.0)
    # Pairs as consecutive rows: every even jump is one pair, through the
    # whole-column, presorted (vector) and indexed (gathered) adjacent forms.
    lat = np.column_stack([lat1, lat2]).ravel()
    lon = np.column_stack([lon1, lon2]).ravel()
    np.testing.assert_array_equal(np.asarray(core.jump_lengths_km(lat, lon))[::2], scalar)
    ends = np.arange(2, lat.size + 1, 2, dtype=np.uint64)
    np.testing.assert_array_equal(core.jump_lengths_presorted(lat, lon, ends)[2].to_numpy(), scalar)
    finite = np.isfinite(lat1) & np.isfinite(lon1) & np.isfinite(lat2) & np.isfinite(lon2)
    idx = np.arange(lat.size, dtype=np.uint64)  # skips rows that are not finite
    np.testing.assert_array_equal(core.jump_lengths_indexed(lat, lon, idx, ends)[2].to_numpy(), scalar[finite])
    assert np.isnan(scalar[~finite]).all()
    assert (scalar[finite] >= 0).all() and (scalar[finite] <= 20015.114442035923).all()


def test_great_circle_same_bits_at_one_cpu():
    from conftest import run_all_cpus, run_single_cpu

    code = f"""
import sys
sys.path.insert(0, {str(__import__("pathlib").Path(__file__).parent)!r})
import numpy as np, trakelo._core as core
from test_frame import great_circle_pairs
cols = great_circle_pairs(200_000, seed=5)
result = core.haversine_m_batch(*cols).tobytes().hex()
"""
    assert run_single_cpu(code) == run_all_cpus(code)


@pytest.mark.parametrize(
    "huge, reduced",
    [
        # Longitudes far beyond a turn measure like their remainder.
        ((10.0, 1e20, 20.0, 0.0), (10.0, float(np.fmod(1e20, 360.0)), 20.0, 0.0)),
        ((10.0, -3e15, 20.0, 7.0), (10.0, float(np.fmod(-3e15, 360.0)), 20.0, 7.0)),
        ((1e300, 5.0, 1e300, 5.0), (0.0, 5.0, 0.0, 5.0)),
    ],
)
def test_haversine_km_huge_degrees(huge, reduced):
    assert core.haversine_km(*huge) == pytest.approx(core.haversine_km(*reduced), rel=1e-12, abs=1e-9)


def test_haversine_km_accuracy():
    # Near-antipodal and tiny pairs against values worked out to 40 digits.
    assert core.haversine_km(0.0, 0.0, 1e-9, 0.0) == pytest.approx(1.1119508023353292e-07, rel=1e-15)
    assert core.haversine_km(30.0, 0.0, -30.0, 179.9999) == pytest.approx(20015.1048122595, rel=1e-15)


def test_haversine_m_batch_empty():
    e = np.array([], dtype=np.float64)
    assert core.haversine_m_batch(e, e, e, e).shape == (0,)


def test_haversine_m_batch_errors():
    x = np.zeros(3)
    with pytest.raises(ValueError, match="^lat1, lng1, lat2, and lng2 must have the same length$"):
        core.haversine_m_batch(x, x, x, np.zeros(2))
    with pytest.raises(TypeError, match="^argument 'lat1': "):
        core.haversine_m_batch(x.astype(np.float32), x, x, x)
    with pytest.raises(TypeError, match="^argument 'lng2': "):
        core.haversine_m_batch(x, x, x, [0.0, 0.0, 0.0])
    with pytest.raises(TypeError, match="^argument 'lat2': "):
        core.haversine_m_batch(x, x, np.zeros((3, 1)), x)
    with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
        core.haversine_m_batch(np.zeros(6)[::2], x, x, x)


# ---------------------------------------------------------- result arrays


def test_result_array_interface():
    idx, ends = core.single_user_indices(3)
    assert len(idx) == 3 and idx.type == "uint64" and idx.null_count == 0
    assert idx.to_pylist() == [0, 1, 2]
    np_view = np.asarray(idx)
    assert np_view.dtype == np.uint64 and list(np_view) == [0, 1, 2]
    assert list(idx.to_numpy()) == [0, 1, 2]
    assert np.asarray(idx, dtype=np.float64).dtype == np.float64
    imported = pa.array(idx)
    assert imported.type == pa.uint64() and imported.to_pylist() == [0, 1, 2]
    field = pa.field(idx)
    assert field.name == "" and field.nullable
    assert "uint64" in repr(idx) and "0, 1, 2" in repr(idx)


def test_result_array_outlives_its_exports():
    idx, _ = core.single_user_indices(5)
    exported = pa.array(idx)
    view = np.asarray(idx)
    del idx
    assert exported.to_pylist() == [0, 1, 2, 3, 4]
    assert list(view) == [0, 1, 2, 3, 4]


def test_long_repr_is_abbreviated():
    idx, _ = core.single_user_indices(1000)
    r = repr(idx)
    assert "1000 values" in r and len(r) < 200


def _float64_result():
    lat, lon = pa.array([0.0, 1.0, 2.0, 4.0, 5.0]), pa.array([0.0] * 5)
    return core.radius_of_gyration_indexed(lat, lon, pa.array(np.arange(5, dtype=np.uint64)),
                                           pa.array(np.array([2, 2, 5], dtype=np.uint64)))[0]


def _boolean_result():
    lat = np.array([45.0, 46.0, 45.001, 45.002])
    return core.filter_trajectory_presorted(lat, np.full(4, 9.0), np.array([0.0, 60.0, 120.0, 180.0]), [(0, 4)],
                                            core.FilterConfig(100.0))


@pytest.mark.parametrize("make, dtype", [
    (_float64_result, np.float64),
    (lambda: core.single_user_indices(4)[0], np.uint64),
    (_boolean_result, np.bool_),
    (lambda: core.latlng_to_h3_arrow(pa.array([10.0, None, 20.0, 30.0]), pa.array([10.0, 5.0, 1.0, 2.0]), 9), None),
], ids=["float64", "uint64", "boolean", "nullable-h3"])
def test_result_array_is_a_read_only_sequence(make, dtype):
    import pandas as pd

    result = make()
    values = result.to_pylist()
    n = len(values)
    assert list(result) == values and len(result) == n
    assert [result[i] for i in range(-n, n)] == values + values
    for bad in (n, -n - 1):
        with pytest.raises(IndexError):
            result[bad]
    with pytest.raises(TypeError):
        result["0"]
    for key in (slice(1, None), slice(None, None, -1), slice(0, n, 2), slice(n, 0), slice(-2, None, -3)):
        part = result[key]
        assert type(part) is type(result) and part.type == result.type
        assert part.to_pylist() == values[key] and part.null_count == values[key].count(None)
        assert pa.array(part).to_pylist() == values[key]
    if dtype is None:
        # Nulls: the NumPy conversion's own refusal, not a broadcast object column.
        frame = pd.DataFrame(index=range(n))
        with pytest.raises(ValueError, match="nulls"):
            frame["x"] = result
        with pytest.raises(ValueError, match="nulls"):
            pd.Series(result)
        return
    frame = pd.DataFrame(index=range(n))
    frame["x"] = result
    for column in (frame["x"], pd.Series(result)):
        assert column.dtype == np.asarray(result).dtype == dtype
        assert column.tolist() == values


# An Arrow producer written in Python over ctypes: its release callbacks run
# Python code (an exception raised and caught inside) and count their calls.


class _ArrowSchema(ctypes.Structure):
    pass


class _ArrowArray(ctypes.Structure):
    pass


_SCHEMA_RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(_ArrowSchema))
_ARRAY_RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(_ArrowArray))
_ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p),
    ("name", ctypes.c_char_p),
    ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(_ArrowSchema))),
    ("dictionary", ctypes.POINTER(_ArrowSchema)),
    ("release", _SCHEMA_RELEASE),
    ("private_data", ctypes.c_void_p),
]
_ArrowArray._fields_ = [
    ("length", ctypes.c_int64),
    ("null_count", ctypes.c_int64),
    ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(_ArrowArray))),
    ("dictionary", ctypes.POINTER(_ArrowArray)),
    ("release", _ARRAY_RELEASE),
    ("private_data", ctypes.c_void_p),
]
_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


_NOOP_SCHEMA_RELEASE = _SCHEMA_RELEASE(lambda p: setattr(p.contents, "release", _SCHEMA_RELEASE()))
_NOOP_ARRAY_RELEASE = _ARRAY_RELEASE(lambda p: setattr(p.contents, "release", _ARRAY_RELEASE()))


def _python_work():
    try:
        raise KeyError("raised and caught inside the producer")
    except KeyError:
        pass


class CtypesArrow:
    """A schema and an array tree built from nested tuples:
    schema node (format, [children], dictionary or None, n_children or None),
    array node (length, [buffers as numpy arrays or None], [children], dictionary or None, n_children or None).
    Each export builds fresh structures; only top-level arrays' release callbacks count."""

    def __init__(self, schema, array):
        self.keep = []
        self.exported = 0
        self.released = 0

        def release(ptr):
            self.released += 1
            _python_work()
            ptr.contents.release = _ARRAY_RELEASE()

        self._counting_release = _ARRAY_RELEASE(release)
        self.nodes = (schema, array)

    def _pointers(self, kind, items):
        ptrs = (ctypes.POINTER(kind) * max(len(items), 1))(*[ctypes.pointer(i) for i in items])
        self.keep.append(ptrs)
        return ptrs

    def _schema(self, node):
        fmt, children, dictionary, n_children = node
        s = _ArrowSchema()
        s.format = fmt.encode()
        s.name = b""
        s.flags = 2
        kids = [self._schema(c) for c in children]
        s.n_children = len(kids) if n_children is None else n_children
        if kids:
            s.children = self._pointers(_ArrowSchema, kids)
        if dictionary is not None:
            s.dictionary = ctypes.pointer(self._schema(dictionary))
        s.release = _NOOP_SCHEMA_RELEASE
        self.keep.append(s)
        return s

    def _array(self, node, top=False):
        length, buffers, children, dictionary, n_children = node
        a = _ArrowArray()
        a.length = length
        a.null_count = 0
        a.n_buffers = len(buffers)
        self.keep.extend(b for b in buffers if b is not None)
        bufs = (ctypes.c_void_p * max(len(buffers), 1))(*[None if b is None else b.ctypes.data for b in buffers])
        self.keep.append(bufs)
        a.buffers = ctypes.cast(bufs, ctypes.POINTER(ctypes.c_void_p))
        kids = [self._array(c) for c in children]
        a.n_children = len(kids) if n_children is None else n_children
        if kids:
            a.children = self._pointers(_ArrowArray, kids)
        if dictionary is not None:
            a.dictionary = ctypes.pointer(self._array(dictionary))
        a.release = self._counting_release if top else _NOOP_ARRAY_RELEASE
        self.keep.append(a)
        return a

    def __arrow_c_array__(self, requested_schema=None):
        self.exported += 1
        schema = self._schema(self.nodes[0])
        array = self._array(self.nodes[1], top=True)
        return (
            _capsule_new(ctypes.addressof(schema), b"arrow_schema", None),
            _capsule_new(ctypes.addressof(array), b"arrow_array", None),
        )


def _s(fmt, *children, dictionary=None, n_children=None):
    return (fmt, children, dictionary, n_children)


def _a(length, buffers, *children, dictionary=None, n_children=None):
    return (length, buffers, children, dictionary, n_children)


def _f64_column(values):
    values = np.asarray(values, dtype=np.float64)
    return CtypesArrow(_s("g"), _a(len(values), [None, values]))


# ------------------------------------------------------------ Arrow import


def test_non_arrow_objects_are_refused():
    with pytest.raises(ValueError, match="^expected Arrow array for uids$"):
        core.presorted_user_starts_ends(np.array([1, 2], dtype=np.uint32))
    with pytest.raises(ValueError, match="^expected Arrow array for values$"):
        core.value_run_boundaries([1, 2, 3])


@pytest.mark.parametrize(
    "arr, message",
    [
        (pa.array([1, 2], pa.int32()), "expected uint32 Arrow array for uids"),
        (pa.array([1, None], pa.uint32()), "Arrow array for uids must not contain nulls"),
        (pa.array([1.0]), "expected uint32 Arrow array for uids"),
    ],
)
def test_typed_conversion_errors(arr, message):
    with pytest.raises(ValueError) as info:
        core.presorted_user_starts_ends(arr)
    assert str(info.value) == message


def test_bitmap_without_nulls_is_accepted():
    arr = pa.array([1, 1, 2, None], pa.uint32()).slice(0, 3)
    assert arr.buffers()[0] is not None
    s, e = core.presorted_user_starts_ends(arr)
    assert s.to_pylist() == [0, 2] and e.to_pylist() == [2, 3]


def test_sliced_arrays_read_their_own_values():
    base = pa.array([9, 9, 9, 9, 9, 5, 5, 7, 7, 7, 7, 1, 2, 3, 4], pa.uint32())
    s, e = core.presorted_user_starts_ends(base.slice(5, 6))
    assert s.to_pylist() == [0, 2] and e.to_pylist() == [2, 6]
    lat = pa.array([float("nan")] * 5 + [1.0, 2.0])
    assert core.coordinates_all_finite(lat.slice(5), lat.slice(5)) is True
    assert core.coordinates_all_finite(lat.slice(4), lat.slice(5)) is False


def test_unknown_null_count_is_computed_from_the_bitmap():
    valid = pa.py_buffer(bytes([0b101]))
    values = pa.py_buffer(np.array([1.0, 2.0, 3.0]).tobytes())
    arr = pa.Array.from_buffers(pa.float64(), 3, [valid, values], null_count=-1)
    assert core.coordinates_all_finite(arr, arr) is False


def _string_array(offsets, data=b"abcdef"):
    return pa.Array.from_buffers(
        pa.string(), len(offsets) - 1, [None, pa.py_buffer(np.array(offsets, np.int32).tobytes()), pa.py_buffer(data)]
    )


def _view_array(length, buffer_index, offset, data=b"x" * 32):
    view = np.zeros(4, dtype=np.int32)
    view[0] = length
    view[2] = buffer_index
    view[3] = offset
    return pa.Array.from_buffers(pa.string_view(), 1, [None, pa.py_buffer(view.tobytes()), pa.py_buffer(data)])


@pytest.mark.parametrize(
    "make, fragment",
    [
        (lambda: _string_array([0, 3, 1]), "string offsets decrease"),
        (lambda: _view_array(20, 3, 0), "view buffer index out of range"),
        (lambda: _view_array(20, 0, 20), "view range outside its data buffer"),
        (
            lambda: pa.DictionaryArray.from_arrays(pa.array([0, 5], pa.int32()), pa.array(["a", "b"]), safe=False),
            "dictionary key outside the dictionary",
        ),
    ],
)
def test_malformed_arrays_are_refused_at_import(make, fragment):
    with pytest.raises(ValueError, match=fragment):
        core.value_run_boundaries(make())


def test_wellformed_views_and_dictionaries_import():
    assert core.value_run_boundaries(pa.array(["a", "much longer than twelve"], pa.string_view())) is None
    assert core.value_run_boundaries(pa.array(["a", "b", "a"]).dictionary_encode()) is None
    # A null key may hold any value.
    keys = pa.Array.from_buffers(
        pa.int32(), 2, [pa.py_buffer(bytes([0b01])), pa.py_buffer(np.array([0, 99], np.int32).tobytes())]
    )
    assert core.value_run_boundaries(pa.DictionaryArray.from_arrays(keys, pa.array(["a"]))) is None


def test_nested_types_import_and_are_not_scanned():
    assert core.value_run_boundaries(pa.array([[1], [2, 3]])) is None
    assert core.value_run_boundaries(pa.array([{"a": 1}])) is None


# --------------------------------------------------- buffer-protocol import


@pytest.mark.parametrize(
    "latitudes, message",
    [
        (np.zeros(6)[::2], "Buffer is not C contiguous"),
        (np.zeros(0), "0-length dimension not currently supported."),
        ([0.0, 0.0, 0.0], "Expected object with __arrow_c_array__ method or implementing buffer protocol."),
        (np.zeros(3, dtype=bool), "Expected object with __arrow_c_array__ method or implementing buffer protocol."),
        (np.zeros(3, dtype=np.float32), "expected float64 Arrow array for latitudes"),
        (pa.array([0.0, None, 0.0]), "Arrow array for latitudes must not contain nulls"),
    ],
)
def test_buffer_protocol_import_errors(latitudes, message):
    with pytest.raises(ValueError) as info:
        core.total_distance_presorted(latitudes, np.zeros(3), pa.array([3], pa.uint64()))
    assert str(info.value) == message


def test_numpy_and_arrow_inputs_agree():
    lat = np.array([0.0, 0.0, 1.0])
    lon = np.array([0.0, 1.0, 1.0])
    ends = pa.array([3], pa.uint64())
    a = core.total_distance_presorted(lat, lon, ends).to_pylist()
    b = core.total_distance_presorted(pa.array(lat), pa.array(lon), ends).to_pylist()
    assert a == b


def test_stored_missing_time_marker_makes_a_row_invalid():
    ts = pa.array([0, 1000, -(2**63), 5000], pa.int64())
    starts, ends, waits = core.waiting_times_indexed(ts, pa.array([0, 1, 2, 3], pa.uint64()), pa.array([4], pa.uint64()))
    assert waits.to_pylist() == [1.0, 4.0]


# ------------------------------------------- producers whose release runs Python


_LAT = [0.0, 0.0, 1.0]
_IDX = pa.array([0, 1, 2], pa.uint64())
_ENDS = pa.array([3], pa.uint64())


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda p: core.compress_trajectory_representatives_indexed(p, p, _IDX, _ENDS, "far"),
            TypeError,
            "argument 'spatial_radius_km': must be real number, not str",
        ),
        (
            lambda p: core.k_radius_of_gyration_indexed(p, p, pa.array([0, 1, 2], pa.int64()), _IDX, _ENDS, -1),
            OverflowError,
            None,
        ),
    ],
)
def test_release_by_python_code_keeps_the_pending_error(call, error, message):
    producer = _f64_column(_LAT)
    with pytest.raises(error) as info:
        call(producer)
    if message is not None:
        assert str(info.value) == message
    assert producer.released == producer.exported == 2


def _i32(*values):
    return np.array(values, dtype=np.int32)


def _nested_lists(levels):
    schema, array = _s("i"), _a(0, [None, _i32()])
    for _ in range(levels - 1):
        schema, array = _s("+l", schema), _a(0, [None, _i32(0)], array)
    return CtypesArrow(schema, array)


_INT_LEAF = _a(1, [None, _i32(7)])
_STRINGS = _a(1, [None, _i32(0, 1), np.frombuffer(b"x", np.uint8)])


@pytest.mark.parametrize(
    "make, message",
    [
        (
            lambda: CtypesArrow(_s("+l"), _a(1, [None, _i32(0, 0)])),
            "malformed Arrow schema: expected 1 child for arrow format '+l', found 0",
        ),
        (
            lambda: CtypesArrow(_s("+l", _s("i"), _s("i")), _a(1, [None, _i32(0, 0)], _INT_LEAF, _INT_LEAF)),
            "malformed Arrow schema: expected 1 child for arrow format '+l', found 2",
        ),
        (
            lambda: CtypesArrow(_s("i", _s("i")), _a(1, [None, _i32(7)], _INT_LEAF)),
            "malformed Arrow schema: expected no children for int32, found 1",
        ),
        (
            lambda: CtypesArrow(_s("+r", _s("i")), _a(1, [], _INT_LEAF)),
            "malformed Arrow schema: expected 2 children for arrow format '+r', found 1",
        ),
        (
            lambda: CtypesArrow(_s("+ud:0,1", _s("i")), _a(1, [None, _i32(0)], _INT_LEAF)),
            "malformed Arrow schema: expected 2 children for arrow format '+ud:0,1', found 1",
        ),
        (lambda: CtypesArrow(_s("+s", n_children=-1), _a(1, [None])), "malformed Arrow schema: negative child count"),
        (lambda: _nested_lists(65), "malformed Arrow schema: nested deeper than 64 levels"),
        (
            lambda: CtypesArrow(_s("+l", _s("i")), _a(1, [None, _i32(0, 1)])),
            "malformed Arrow array: expected 1 child for arrow format '+l', found 0",
        ),
        (
            lambda: CtypesArrow(_s("+s", _s("i")), _a(1, [None], _INT_LEAF, n_children=-1)),
            "malformed Arrow array: expected 1 child for arrow format '+s', found -1",
        ),
        (
            lambda: CtypesArrow(_s("+s", _s("i")), _a(1, [None], _a(1, [None, _i32(7)], _INT_LEAF))),
            "malformed Arrow array: expected no children for int32, found 1",
        ),
        (
            lambda: CtypesArrow(_s("i"), _a(1, [None, _i32(0)], dictionary=_STRINGS)),
            "malformed Arrow array: dictionary attached to a non-dictionary type",
        ),
        (
            lambda: CtypesArrow(_s("i", dictionary=_s("u")), _a(1, [None, _i32(0)])),
            "malformed Arrow array: dictionary-encoded array without a dictionary",
        ),
        (
            lambda: CtypesArrow(_s("g", dictionary=_s("u")), _a(1, [None, np.zeros(1)], dictionary=_STRINGS)),
            "malformed Arrow schema: dictionary keys must be integers",
        ),
        (lambda: CtypesArrow(_s("i"), _a(-1, [None, _i32(7)])), "malformed Arrow array: negative length"),
    ],
)
def test_refused_imports_release_the_array_once(make, message):
    producer = make()
    with pytest.raises(ValueError) as info:
        core.value_run_boundaries(producer)
    assert str(info.value) == message
    assert producer.exported == producer.released == 1


@pytest.mark.parametrize(
    "make",
    [
        lambda: CtypesArrow(_s("i"), _INT_LEAF),
        lambda: CtypesArrow(_s("+l", _s("i")), _a(1, [None, _i32(0, 1)], _INT_LEAF)),
        lambda: CtypesArrow(_s("+s"), _a(1, [None])),
        lambda: CtypesArrow(_s("i", dictionary=_s("u")), _a(1, [None, _i32(0)], dictionary=_STRINGS)),
        lambda: _nested_lists(64),
    ],
)
def test_accepted_imports_release_the_array_once(make):
    producer = make()
    core.value_run_boundaries(producer)
    assert producer.exported == producer.released == 1


def _deep_list_type(levels):
    t = pa.int32()
    for _ in range(levels - 1):
        t = pa.list_(t)
    return t


@pytest.mark.parametrize(
    "arr",
    [
        pa.array([{"a": 1, "b": "x"}]),
        pa.array([[("k", 1)]], pa.map_(pa.string(), pa.int32())),
        pa.array([[1, 2]], pa.list_(pa.int32(), 2)),
        pa.array([[1]], pa.large_list(pa.int32())),
        pa.array([[1]], pa.list_view(pa.int32())),
        pa.UnionArray.from_dense(
            pa.array([0, 1], pa.int8()), pa.array([0, 0], pa.int32()), [pa.array([1]), pa.array(["a"])]
        ),
        pa.UnionArray.from_sparse(pa.array([0, 1], pa.int8()), [pa.array([1, 2]), pa.array(["a", "b"])]),
        pa.RunEndEncodedArray.from_arrays(pa.array([2], pa.int32()), pa.array([1.0])),
        pa.array([["a", "b", "a"]], pa.list_(pa.dictionary(pa.int32(), pa.string()))),
        pa.DictionaryArray.from_arrays(pa.array([0, 0], pa.int8()), pa.array([[1]], pa.list_(pa.int32()))),
        pa.array([], _deep_list_type(64)),
    ],
)
def test_nested_producer_types_have_the_declared_children(arr):
    assert core.value_run_boundaries(arr) is None


def test_nesting_deeper_than_the_limit_is_refused():
    with pytest.raises(ValueError, match="^malformed Arrow schema: nested deeper than 64 levels$"):
        core.value_run_boundaries(pa.array([], _deep_list_type(65)))


_NUMPY_FREE = """
import sys
sys.modules["numpy"] = None  # as if NumPy were missing
import trakelo._core as core
idx, _ = core.single_user_indices(3)
result = [idx.to_pylist(), core.haversine_km(0.0, 0.0, 0.0, 0.0)]
for _ in range(2):
    try:
        idx.to_numpy()
    except ImportError as e:
        result.append(type(e).__name__)
"""


def test_the_module_imports_without_numpy_and_numpy_uses_raise_import_error():
    assert run_all_cpus(_NUMPY_FREE) == [[0, 1, 2], 0.0, "ModuleNotFoundError", "ModuleNotFoundError"]


def test_numpy_is_imported_with_the_module():
    assert run_all_cpus("import sys\nimport trakelo\nresult = 'numpy' in sys.modules") is True


# ---- buffers at odd addresses --------------------------------------------------

MISALIGNED = """
import struct
import numpy as np, pyarrow as pa, trakelo._core as c

def odd(data):
    # The bytes at an odd address: a legal buffer whose elements are misaligned.
    raw = bytearray(len(data) + 1)
    raw[1:] = data
    return memoryview(raw)[1:]

def odd_numpy(values):
    return np.frombuffer(odd(np.asarray(values, np.float64).tobytes()), np.float64)

def odd_arrow(array):
    bufs = array.buffers()
    return pa.Array.from_buffers(array.type, len(array), [bufs[0]] + [pa.py_buffer(odd(b.to_pybytes())) for b in bufs[1:]])

def plain(x):
    if isinstance(x, (tuple, list)):
        return [plain(v) for v in x]
    return x if isinstance(x, (int, float)) else pa.array(x).to_pylist()

p, q = [0.1, 0.4, 0.2, 0.3, 0.5], [0.3, 0.1, 0.1, 0.6, 0.2]
words = ["a", "bb", "a", "a long word of many bytes", "bb"]
cells = b"".join(struct.pack("<i12s", len(w), w.encode()) for w in ["a", "bb", "a"])
cases = {
    "numpy": [(f, (odd_numpy(p), odd_numpy(q)), (np.array(p), np.array(q)))
              for f in (c.kullback_leibler_divergence, c.wasserstein)],
    "arrow": [(f, (odd_arrow(pa.array(p)), odd_arrow(pa.array(q))), (pa.array(p), pa.array(q)))
              for f in (c.kullback_leibler_divergence, c.wasserstein)] + [
        (c.factorize_arrow, (odd_arrow(a),), (a,)) for a in (
            pa.array([5, -1, 5, 7], pa.int64()), pa.array(words), pa.array(words, pa.large_string()))] + [
        (c.factorize_arrow, (pa.DictionaryArray.from_arrays(odd_arrow(pa.array([1, 0, 1], pa.int32())),
                                                            pa.array(["x", "y"])),),
         (pa.DictionaryArray.from_arrays(pa.array([1, 0, 1], pa.int32()), pa.array(["x", "y"])),)),
        (c.factorize_arrow, (pa.Array.from_buffers(pa.string_view(), 3, [None, pa.py_buffer(odd(cells))]),),
         (pa.array(["a", "bb", "a"], pa.string_view()),)),
    ],
}
assert all(x.ctypes.data % 8 for x in cases["numpy"][0][1])
result = {path: [[plain(f(*odd_args)), plain(f(*args))] for f, odd_args, args in calls] for path, calls in cases.items()}
"""


def test_misaligned_buffers_are_read_like_aligned_ones():
    # A NumPy view at an odd byte offset and Arrow buffers at odd addresses
    # (values, string offsets, dictionary keys, string views): the same
    # results as their aligned copies, never an element read in place at a
    # misaligned address.
    got = run_isolated(MISALIGNED)
    assert len(got["numpy"]) == 2 and len(got["arrow"]) == 7
    for path, pairs in got.items():
        for misaligned, aligned in pairs:
            assert misaligned == aligned, path
