"""Module frame, argument binding, the Arrow/NumPy bridge and result arrays."""

import numpy as np
import pyarrow as pa
import pytest

import trakelo
import trakelo._core as core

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
    kullback_leibler_divergence cluster_kmeans cluster_standardized_kmeans_arrow cluster_gmm""".split()
)


def test_only_the_documented_functions_carry_a_description():
    for name in core.__all__:
        obj = getattr(core, name)
        if isinstance(obj, type):
            assert not obj.__doc__, name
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
