"""Mobility models: random streams and the power-law sampler, gravity matrices,
flows and rows, the cached gravity rows, the radiation model and the
great-circle distance matrix."""

import math
import pathlib
import subprocess

import numpy as np
import pyarrow as pa
import pytest

from conftest import run_all_cpus, run_isolated, run_single_cpu
from reference_random import GOLDEN, M64, Xoshiro, splitmix64, splitmix64_finalize

R_KM = 6371.0088
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."


# ---- plain-Python reference of the streams and draws ------------------------


def power_law_draw(stream, xmin, e, lam):
    scale = 1.0 / lam
    while True:
        u1 = stream.unit()
        u2 = stream.unit()
        x = xmin - scale * math.log(1.0 - u1)
        if u2 < math.pow(x / xmin, -e):
            return x


def test_reference_generators_match_published_vectors():
    sm = splitmix64(1234567)
    assert [next(sm) for _ in range(3)] == [6457827717110365317, 3203168211198807973, 9817491932198370423]
    x = Xoshiro(state=[1, 2, 3, 4])
    assert [x.next() for _ in range(10)] == [
        41943041, 58720359, 3588806011781223, 3591011842654386, 9228616714210784205,
        9973669472204895162, 14011001112246962877, 12406186145184390807, 15849039046786891736,
        10450023813501588000,
    ]


# ---- truncated power-law samples --------------------------------------------


@pytest.mark.parametrize(
    "xmin, alpha, lam, n, seed",
    [
        (1.0, 2.0, 1.0, 200, 0),
        (1.0, 2.0, 1.0, 50, M64),
        (0.5, 1.75, 0.1, 100, 1234567),
        (3.0, 0.0, 2.5, 60, 42),
        (1e-3, 0.8, 1e3, 80, 7),
        (2.0, -0.5, 0.7, 40, 99),
    ],
)
def test_power_law_samples_match_reference(core, xmin, alpha, lam, n, seed):
    stream = Xoshiro(seed)
    expected = [power_law_draw(stream, xmin, alpha, lam) for _ in range(n)]
    got = core.model_truncated_power_law_samples(xmin, alpha, lam, n, seed)
    assert type(got) is list and got == expected
    assert core.model_truncated_power_law_samples(xmin=xmin, alpha=alpha, lambda_=lam, n=n, seed=seed) == got
    if alpha >= 0:
        assert min(got) >= xmin


def test_power_law_samples_edges(core):
    assert core.model_truncated_power_law_samples(1.0, 2.0, 1.0, 0, 5) == []
    assert core.model_truncated_power_law_samples(1, 2, 1, 3, 5) == core.model_truncated_power_law_samples(
        1.0, 2.0, 1.0, 3, 5
    )
    with pytest.raises(OverflowError):
        core.model_truncated_power_law_samples(1.0, 2.0, 1.0, 3, -1)
    with pytest.raises(OverflowError):
        core.model_truncated_power_law_samples(1.0, 2.0, 1.0, -1, 1)
    with pytest.raises(TypeError, match="argument 'xmin'"):
        core.model_truncated_power_law_samples("1", 2.0, 1.0, 3, 1)
    with pytest.raises(MemoryError):
        core.model_truncated_power_law_samples(1.0, 2.0, 1.0, M64, 1)


@pytest.mark.parametrize(
    "xmin, alpha, lam, message",
    [
        (0.0, 2.0, 1.0, "xmin must be positive and finite"),
        (-1.0, 2.0, 1.0, "xmin must be positive and finite"),
        (math.nan, 2.0, 1.0, "xmin must be positive and finite"),
        (math.inf, 2.0, 1.0, "xmin must be positive and finite"),
        (1.0, math.inf, 1.0, "alpha must be finite"),
        (1.0, math.nan, 1.0, "alpha must be finite"),
        (1.0, 2.0, 0.0, "lambda_ must be positive and finite"),
        (1.0, 2.0, -1.0, "lambda_ must be positive and finite"),
        (1.0, 2.0, math.inf, "lambda_ must be positive and finite"),
        (1.0, 2.0, math.nan, "lambda_ must be positive and finite"),
        (1.0, 0.0, 1e-308, "lambda_ must be positive and finite"),
    ],
)
def test_power_law_samples_refuse_parameters_that_never_finish(core, xmin, alpha, lam, message):
    with pytest.raises(ValueError, match=message):
        core.model_truncated_power_law_samples(xmin, alpha, lam, 3, 1)


def test_power_law_samples_keep_the_excursion_sampler_up_to_its_bound(core):
    # alpha = 256 * lambda_ * xmin: at most 257 expected attempts, still the
    # excursion thinned by the power law, draw for draw.
    stream = Xoshiro(11)
    expected = [power_law_draw(stream, 1.0, 4.0, 2.0**-6) for _ in range(40)]
    assert core.model_truncated_power_law_samples(1.0, 4.0, 2.0**-6, 40, 11) == expected


def truncated_power_law_cdf(xmin, alpha, lam):
    """The law's CDF, integrated numerically in v = ln(x / xmin)."""
    integrate = pytest.importorskip("scipy.integrate")
    t = lam * xmin
    v = np.linspace(0.0, math.log1p(60.0 / t), 2_000_001)
    density = np.exp((1.0 - alpha) * v - t * np.expm1(v))
    cdf = integrate.cumulative_trapezoid(density, v, initial=0.0)
    return lambda x: np.interp(np.log(np.asarray(x) / xmin), v, cdf / cdf[-1])


# Laws far steeper than their rate: the excursion would accept about once in
# 10**9 attempts for the first; the others cover an exponent of 1, below 1,
# far above 1 and just past the excursion's bound.
STEEP_LAWS = [(1e-3, 2.0, 1e-6), (1.0, 50.0, 0.01), (2.0, 0.5, 1e-5), (1.0, 1.0, 1e-3), (0.1, 3.0, 0.1)]


def test_power_law_samples_of_steep_laws_return_and_follow_the_law():
    code = f"""
import trakelo._core as c
result = [c.model_truncated_power_law_samples(xmin, alpha, lam, 4000, 7) for xmin, alpha, lam in {STEEP_LAWS!r}]
result.append(c.model_truncated_power_law_samples(1e-300, 2.0, 1e-10, 100, 7))  # lambda_ * xmin underflows
result.append(c.model_truncated_power_law_samples(1.0, 1e300, 1.0, 100, 7))
"""
    got = run_isolated(code, timeout=60)
    stats = pytest.importorskip("scipy.stats")
    for (xmin, alpha, lam), samples in zip(STEEP_LAWS, got):
        assert min(samples) >= xmin and all(map(math.isfinite, samples))
        assert stats.kstest(samples, truncated_power_law_cdf(xmin, alpha, lam)).pvalue > 1e-3, (xmin, alpha, lam)
    assert min(got[-2]) >= 1e-300 and all(map(math.isfinite, got[-2]))
    assert all(1.0 <= x < 1.0 + 1e-12 for x in got[-1])


# ---- gravity -------------------------------------------------------------------


def locations(n, seed=0):
    rng = np.random.default_rng(seed)
    lat = rng.uniform(40.0, 46.0, n)
    lon = rng.uniform(5.0, 14.0, n)
    rel = rng.uniform(1.0, 1000.0, n)
    out = rng.uniform(0.0, 500.0, n)
    return lat, lon, rel, out


def naive_distances(lat1, lon1, lat2, lon2, radius):
    p1, p2 = np.radians(lat1), np.radians(lat2)
    a = np.sin((p2 - p1) / 2) ** 2 + np.cos(p1) * np.cos(p2) * np.sin(np.radians(lon2 - lon1) / 2) ** 2
    return 2 * radius * np.arcsin(np.sqrt(a))


def gravity_weights(lat, lon, rel, dtype, arg, oexp, dexp, radius):
    d = naive_distances(lat[:, None], lon[:, None], lat[None, :], lon[None, :], radius)
    with np.errstate(all="ignore"):
        f = np.exp(-d * arg) if dtype == "exponential" else d**arg
        w = (f * rel[None, :] ** dexp) * rel[:, None] ** oexp
    w[~np.isfinite(w)] = 0.0
    np.fill_diagonal(w, 0.0)
    return w


GRAVITY_PARAMS = [("power_law", -2.0, 1.0, 1.0), ("exponential", 0.01, 0.5, 1.5), ("Exponential", -1.5, 1.0, 0.0)]


@pytest.mark.parametrize("params", GRAVITY_PARAMS)
@pytest.mark.parametrize("gravity_type", ["singly constrained", "globally constrained"])
@pytest.mark.parametrize("out_format", ["flows", "probabilities"])
def test_gravity_matrix_matches_numpy(core, params, gravity_type, out_format):
    n = 60
    lat, lon, rel, out = locations(n)
    got = core.model_gravity_matrix_numpy(lat, lon, rel, out, *params, gravity_type, out_format)
    assert got.dtype == np.float64 and got.shape == (n * n,)
    w = gravity_weights(lat, lon, rel, *params, 6371.01)
    if gravity_type == "globally constrained":
        want = w / w.sum() * (out.sum() if out_format == "flows" else 1.0)
        assert got.sum() == pytest.approx(out.sum() if out_format == "flows" else 1.0, rel=1e-12)
    else:
        want = w / w.sum(axis=1, keepdims=True) * (out[:, None] if out_format == "flows" else 1.0)
        rows = got.reshape(n, n).sum(axis=1)
        np.testing.assert_allclose(rows, out if out_format == "flows" else np.ones(n), rtol=1e-12)
    np.testing.assert_allclose(got.reshape(n, n), want, rtol=1e-10, atol=1e-300)
    # The sparse form lists exactly the positive elements, row-major.
    o, d, v = core.model_gravity_flows_arrow(
        pa.array(lat), pa.array(lon), pa.array(rel), pa.array(out), *params, gravity_type, out_format
    )
    k = np.flatnonzero(got > 0)
    assert o.to_numpy().dtype == np.uint64 and d.to_numpy().dtype == np.uint64
    np.testing.assert_array_equal(o.to_numpy(), k // n)
    np.testing.assert_array_equal(d.to_numpy(), k % n)
    np.testing.assert_array_equal(v.to_numpy(), got[k])


@pytest.mark.parametrize("params", GRAVITY_PARAMS)
def test_gravity_od_row_matches_numpy(core, params):
    lat, lon, rel, _ = locations(50, seed=1)
    w = gravity_weights(lat, lon, rel, *params, R_KM)
    for origin in (0, 17, 49):
        got = core.model_gravity_od_row_numpy(origin, lat, lon, rel, *params)
        np.testing.assert_allclose(got, w[origin] / w[origin].sum(), rtol=1e-10)
        assert got.sum() == pytest.approx(1.0, rel=1e-12)
    # The matrix measures on 6371.01 km, the row on 6371.0088 km.
    m = core.model_gravity_matrix_numpy(lat, lon, rel, rel, "power_law", -2.0, 1.0, 1.0, "x", "x").reshape(50, 50)
    row = core.model_gravity_od_row_numpy(3, lat, lon, rel, "power_law", -2.0, 1.0, 1.0)
    assert not np.array_equal(m[3], row)
    np.testing.assert_allclose(m[3], row, rtol=1e-6)


def test_gravity_edge_cases(core):
    one = np.array([45.0])
    assert core.model_gravity_matrix_numpy(one, one, one, one, "power_law", -2.0, 1.0, 1.0, "x", "x").tolist() == [0.0]
    flows = core.model_gravity_flows_arrow(one, one, one, one, "power_law", -2.0, 1.0, 1.0, "x", "flows")
    assert [len(c) for c in flows] == [0, 0, 0]
    assert core.model_gravity_od_row_numpy(0, one, one, one, "power_law", -2.0, 1.0, 1.0).tolist() == [1.0]
    # Origin 0 sees only zero relevances: its matrix row stays 0, its od row is uniform.
    lat, lon = np.array([0.0, 1.0, 2.0]), np.array([0.0, 0.0, 0.0])
    rel = np.array([5.0, 0.0, 0.0])
    m = core.model_gravity_matrix_numpy(lat, lon, rel, rel, "power_law", -2.0, 1.0, 1.0, "x", "x")
    assert m[:3].tolist() == [0.0, 0.0, 0.0]
    assert core.model_gravity_od_row_numpy(0, lat, lon, rel, "power_law", -2.0, 1.0, 1.0).tolist() == [1 / 3] * 3
    # Two locations at the same coordinates under a negative power: no trips between them.
    lat, lon, rel = np.array([1.0, 1.0, 2.0]), np.array([1.0, 1.0, 2.0]), np.array([1.0, 2.0, 3.0])
    m = core.model_gravity_matrix_numpy(lat, lon, rel, rel, "power_law", -2.0, 1.0, 1.0, "x", "x").reshape(3, 3)
    assert m[0, 1] == 0.0 and m[1, 0] == 0.0 and m[0, 2] == 1.0
    # Argument 0: the deterrence is 1 for every distance (both forms).
    for dtype in ("exponential", "power_law"):
        row = core.model_gravity_od_row_numpy(0, lat, lon, rel, dtype, 0.0, 1.0, 1.0)
        assert row.tolist() == [0.0, 2 / 5, 3 / 5]


def test_gravity_errors(core):
    lat, lon, rel, out = locations(4)
    short = lat[:3]
    args = ("power_law", -2.0, 1.0, 1.0, "x", "x")
    msg = "{} must have the same length as the coordinate arrays"
    for fn, wrap in ((core.model_gravity_matrix_numpy, np.asarray), (core.model_gravity_flows_arrow, pa.array)):
        with pytest.raises(ValueError, match=msg.format("latitudes")):
            fn(wrap(short), wrap(lon), wrap(rel), wrap(out), *args)
        with pytest.raises(ValueError, match=msg.format("relevances")):
            fn(wrap(lat), wrap(lon), wrap(short), wrap(short), *args)
        with pytest.raises(ValueError, match=msg.format("tot_outflows")):
            fn(wrap(lat), wrap(lon), wrap(rel), wrap(short), *args)
        with pytest.raises(TypeError, match="argument 'deterrence_type'"):
            fn(wrap(lat), wrap(lon), wrap(rel), wrap(out), 1, -2.0, 1.0, 1.0, "x", "x")
        with pytest.raises(TypeError, match="argument 'origin_exp'"):
            fn(wrap(lat), wrap(lon), wrap(rel), wrap(out), "x", -2.0, "1", 1.0, "x", "x")
    with pytest.raises(ValueError, match="expected float64 Arrow array for relevances"):
        core.model_gravity_flows_arrow(pa.array(lat), pa.array(lon), pa.array([1, 2, 3, 4]), pa.array(out), *args)
    with pytest.raises(ValueError, match="Arrow array for tot_outflows must not contain nulls"):
        core.model_gravity_flows_arrow(lat, lon, rel, pa.array([1.0, None, 2.0, 3.0]), *args)
    with pytest.raises(TypeError, match="argument 'relevances'"):
        core.model_gravity_matrix_numpy(lat, lon, rel.astype(np.float32), out, *args)
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        core.model_gravity_matrix_numpy(lat, lon, np.repeat(rel, 2)[::2], out, *args)
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        core.model_gravity_od_row_numpy(0, lat, np.repeat(lon, 2)[::2], rel, *args[:4])
    with pytest.raises(ValueError, match=msg.format("relevances")):
        core.model_gravity_od_row_numpy(0, short, lon, short, *args[:4])
    with pytest.raises(ValueError, match=msg.format("latitudes")):
        core.model_gravity_od_row_numpy(0, short, lon, rel, *args[:4])
    with pytest.raises(ValueError, match="origin must be within coordinate bounds"):
        core.model_gravity_od_row_numpy(4, lat, lon, rel, *args[:4])
    with pytest.raises(ValueError, match="origin must be within coordinate bounds"):
        core.model_gravity_od_row_numpy(0, lat[:0], lon[:0], rel[:0], *args[:4])
    with pytest.raises(OverflowError):
        core.model_gravity_od_row_numpy(-1, lat, lon, rel, *args[:4])


# ---- cached gravity rows (through the native probe of a development build) ----


def probe_path():
    import trakelo._core

    exe = pathlib.Path(trakelo._core.__file__).resolve().parents[2] / "trakelo_gravity_rows_probe"
    if not exe.exists():
        pytest.skip("the gravity-row probe is built only by development builds")
    return exe


def run_probe(lat, lon, rel, params, origins, threads, capacity):
    text = " ".join(
        [str(len(lat)), str(threads), str(capacity), params[0], *(repr(float(p)) for p in params[1:])]
        + [repr(float(v)) for v in (*lat, *lon, *rel)]
        + [str(len(origins))]
        + [str(o) for o in origins]
    )
    out = subprocess.run([probe_path()], input=text, capture_output=True, text=True, check=True).stdout
    lines = out.splitlines()
    computed, cached = map(int, lines[0].split())
    assert "mismatch" not in lines
    rows = [np.array([float.fromhex(v) for v in line.split()]) for line in lines[1:]]
    return computed, cached, rows


def test_cached_rows_are_the_cumulative_od_rows(core):
    lat, lon, rel, _ = locations(40, seed=3)
    rel[5] = 0.0
    for params in GRAVITY_PARAMS:
        origins = [0, 5, 39, 0]
        _, _, rows = run_probe(lat, lon, rel, params, origins, threads=1, capacity=2000)
        for o, row in zip(origins, rows):
            want = np.cumsum(core.model_gravity_od_row_numpy(o, lat, lon, rel, *params))
            np.testing.assert_array_equal(row, want)
    # One location: the row is [1.0].
    assert run_probe([1.0], [2.0], [3.0], GRAVITY_PARAMS[0], [0], 1, 2000)[2][0].tolist() == [1.0]


def test_cache_concurrent_first_requests_compute_each_row_once():
    lat, lon, rel, _ = locations(100_000, seed=4)
    origins = [7, 99_999, 7, 123, 50_000, 123]
    computed, cached, rows = run_probe(lat, lon, rel, GRAVITY_PARAMS[0], origins, threads=8, capacity=2000)
    assert computed == 4 and cached == 4
    assert np.array_equal(rows[0], rows[2]) and np.array_equal(rows[3], rows[5])


def test_cache_stays_bounded_and_recomputes_identically():
    lat, lon, rel, _ = locations(300, seed=5)
    origins = list(range(50)) + list(range(50))
    computed, cached, rows = run_probe(lat, lon, rel, GRAVITY_PARAMS[1], origins, threads=4, capacity=10)
    assert cached <= 10 and computed > 50
    for a, b in zip(rows[:50], rows[50:]):
        assert np.array_equal(a, b)


# ---- great-circle distance matrix ---------------------------------------------


def test_distance_matrix_matches_sklearn(core):
    metrics = pytest.importorskip("sklearn.metrics.pairwise")
    rng = np.random.default_rng(6)
    lat = np.concatenate([rng.uniform(-90, 90, 150), [90.0, -90.0, 0.0, 0.0]])
    lon = np.concatenate([rng.uniform(-180, 180, 150), [0.0, 0.0, 0.0, 180.0]])
    n = len(lat)
    got = core.model_distance_matrix_numpy(lat, lon)
    want = metrics.haversine_distances(np.radians(np.column_stack([lat, lon]))) * R_KM
    np.testing.assert_allclose(got.reshape(n, n), want, rtol=1e-12, atol=1e-9)
    assert np.all(np.diag(got.reshape(n, n)) == 0.0)
    assert np.array_equal(got.reshape(n, n), got.reshape(n, n).T)
    # Each element is the shared great-circle routine's value.
    for i, j in ((0, 1), (3, 149), (150, 151), (152, 153)):
        assert got[i * n + j] == core.haversine_km(lat[i], lon[i], lat[j], lon[j])


def test_distance_matrix_edges_and_errors(core):
    e = np.array([], dtype=np.float64)
    assert core.model_distance_matrix_numpy(e, e).tolist() == []
    assert core.model_distance_matrix_numpy(np.array([1.0]), np.array([2.0])).tolist() == [0.0]
    got = core.model_distance_matrix_numpy(np.array([0.0, 0.0]), np.array([0.0, 1.0]))
    d = 2 * math.asin(math.sin(0.5 * math.radians(1.0))) * R_KM
    assert got[0] == 0.0 and got[3] == 0.0 and got[1] == got[2] == pytest.approx(d, rel=1e-15)
    assert got[1] == pytest.approx(111.19508, abs=1e-5)
    nan = core.model_distance_matrix_numpy(np.array([np.nan, 1.0]), np.array([0.0, 1.0]))
    assert nan[0] == 0.0 and nan[3] == 0.0 and np.isnan(nan[1]) and np.isnan(nan[2])
    with pytest.raises(ValueError, match="latitudes must have the same length as the coordinate arrays"):
        core.model_distance_matrix_numpy(np.zeros(3), np.zeros(2))
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        core.model_distance_matrix_numpy(np.zeros(8)[::2], np.zeros(4))
    misaligned = np.zeros(41, dtype=np.uint8)[1:33].view(np.float64)
    assert not misaligned.flags.aligned
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        core.model_distance_matrix_numpy(misaligned, np.zeros(4))
    with pytest.raises(TypeError, match="argument 'longitudes'"):
        core.model_distance_matrix_numpy(np.zeros(2), [0.0, 1.0])


# ---- radiation -------------------------------------------------------------------


def radiation_reference(core, lat, lon, rel):
    n = len(lat)
    total = -0.0
    for r in rel:
        total += r
    entries = []
    for i in range(n):
        if rel[i] <= 0:
            continue
        cand = sorted((j for j in range(n) if j != i), key=lambda j: core.haversine_km(lat[i], lon[i], lat[j], lon[j]))
        m = rel[i]
        x = 1.0 - m / total
        q = 1.0 / x if x != 0 else math.copysign(math.inf, x)
        s = 0.0
        for j in cand:
            r = rel[j]
            entries.append((i, j, (q * (m * r)) / ((m + s) * ((m + s) + r))))
            s += r
    return entries


def sample_reference(entries, out, seed):
    stream = Xoshiro(seed)
    counts = [0] * len(entries)
    b = 0
    while b < len(entries):
        e = b
        while e < len(entries) and entries[e][0] == entries[b][0]:
            e += 1
        p = [x[2] for x in entries[b:e]]
        s = -0.0
        for x in p:
            s += x
        if s > 0 and math.isfinite(s):
            w = [x / s for x in p]
            assert all(x >= 0 for x in w)
            table, total = [], w[0]
            for x in w[1:]:
                table.append(total)
                total += x
            scale = total
            while scale * (1.0 - 2.0**-52) >= total:
                scale = math.nextafter(scale, -math.inf)
            t = out[entries[b][0]]
            for _ in range(int(t) if t > 0 else 0):
                u = stream.unit() * scale
                k = sum(1 for c in table if c <= u)
                counts[b + k] += 1
        b = e
    return counts


def round_half_away(v):
    if not math.isfinite(v):
        return v
    r = math.floor(abs(v))
    return math.copysign(r + 1.0 if abs(v) - r >= 0.5 else float(r), v)


def radiation_locations(n, seed):
    rng = np.random.default_rng(seed)
    lat = rng.uniform(40.0, 41.0, n).round(2)  # rounded: equal distances occur
    lon = rng.uniform(10.0, 11.0, n).round(2)
    rel = rng.integers(0, 50, n).astype(np.float64)
    out = rng.uniform(-5.0, 40.0, n)
    return lat, lon, rel, out


@pytest.mark.parametrize("n, seed", [(2, 0), (12, 1), (40, 2)])
def test_radiation_matches_reference(core, n, seed):
    lat, lon, rel, out = radiation_locations(n, seed)
    rel[0] = 0.0
    entries = radiation_reference(core, lat.tolist(), lon.tolist(), rel.tolist())
    got = core.model_radiation_probabilities(lat, lon, rel, out)
    assert type(got) is tuple and all(type(c) is list for c in got)
    np.testing.assert_equal(got, tuple(list(c) for c in zip(*entries)) if entries else ([], [], []))
    for out_format in ("flows", "probabilities"):
        o, d, v = core.model_radiation_flows_arrow(pa.array(lat), pa.array(lon), pa.array(rel), pa.array(out), out_format)
        want = []
        for i, j, p in entries:
            x = round_half_away(out[i] * p) if out_format == "flows" else p
            if x > 0:
                want.append((i, j, x))
        assert o.to_numpy().dtype == np.uint32 and d.to_numpy().dtype == np.uint32
        assert list(zip(o.to_pylist(), d.to_pylist(), v.to_pylist())) == want
    for s in (0, 99, M64):
        counts = sample_reference(entries, out.tolist(), s)
        o, d, c = core.model_radiation_sample_flows_arrow(lat, lon, rel, out, s)
        want = [(i, j, float(k)) for (i, j, _), k in zip(entries, counts) if k > 0]
        assert list(zip(o.to_pylist(), d.to_pylist(), c.to_pylist())) == want


def test_radiation_worked_examples(core):
    lat = np.array([0.0, 0.0, 0.0, 0.0])
    lon = np.array([0.0, 1.0, -1.0, 2.0])
    rel = np.array([2.0, 1.0, 0.0, 3.0])
    out = np.array([2.9, -1.0, np.nan, 0.0])
    o, d, p = core.model_radiation_probabilities(lat, lon, rel, out)
    # Origin 0: the tie at 1 degree goes to index 1 first; relevance 0 (index 2) gives 0.
    assert o[:3] == [0, 0, 0] and d[:3] == [1, 2, 3]
    q = 1 / (1 - 2 / 6)
    assert p[:3] == [q * 2 / (2 * 3), 0.0, q * 6 / (3 * 6)]
    assert 2 not in o and o.count(1) == 3 and o.count(3) == 3
    # The relevance-0 destination is dropped from the Arrow results.
    fo, fd, fv = core.model_radiation_flows_arrow(lat, lon, rel, out, "probabilities")
    assert (0, 2) not in set(zip(fo.to_pylist(), fd.to_pylist()))
    # Outflow 2.9 draws exactly 2 trips; negative and NaN outflows draw none.
    so, sd, sc = core.model_radiation_sample_flows_arrow(lat, lon, rel, out, 3)
    assert set(so.to_pylist()) == {0} and sum(sc.to_pylist()) == 2.0
    # n = 1 and all relevances <= 0: empty results everywhere.
    one = np.array([1.0])
    assert core.model_radiation_probabilities(one, one, one, one) == ([], [], [])
    neg = -np.ones(3)
    assert [len(c) for c in core.model_radiation_flows_arrow(neg, neg, neg, neg, "flows")] == [0, 0, 0]
    assert [len(c) for c in core.model_radiation_sample_flows_arrow(neg, neg, neg, neg, 1)] == [0, 0, 0]


def test_radiation_flow_rounding_and_degenerate_origins(core):
    lat, lon = np.array([0.0, 0.0]), np.array([0.0, 1.0])
    # One origin holding the whole relevance: q is infinite, its probabilities NaN.
    o, d, p = core.model_radiation_probabilities(lat, lon, np.array([1.0, 0.0]), np.array([1.0, 1.0]))
    assert (o, d) == ([0], [1]) and math.isnan(p[0])
    assert [len(c) for c in core.model_radiation_flows_arrow(lat, lon, np.array([1.0, 0.0]), lat, "flows")] == [0] * 3
    assert [len(c) for c in core.model_radiation_sample_flows_arrow(lat, lon, np.array([1.0, 0.0]), lon, 1)] == [0] * 3
    # q = 1 / (1 - 2 / 4) = 2 and p(0 -> 1) = 2 * (2 * 2) / (2 * 4) = 1; flows round half away from 0.
    lat3, lon3, rel3 = np.zeros(3), np.array([0.0, 1.0, 5.0]), np.array([2.0, 2.0, 0.0])
    assert core.model_radiation_probabilities(lat3, lon3, rel3, rel3)[2][:2] == [1.0, 0.0]
    for t, want in ((2.5, 3.0), (0.4, None), (3.5, 4.0)):
        o, d, v = core.model_radiation_flows_arrow(lat3, lon3, rel3, np.array([t, 0.0, 0.0]), "flows")
        got = dict(zip(zip(o.to_pylist(), d.to_pylist()), v.to_pylist()))
        assert got.get((0, 1)) == want


def test_radiation_errors(core):
    lat, lon, rel, out = radiation_locations(4, 3)
    msg = "{} must have the same length as the coordinate arrays"
    for name, cols in (
        ("relevances", (lat, lon, rel[:3], out[:3])),
        ("tot_outflows", (lat, lon, rel, out[:3])),
        ("latitudes", (lat[:3], lon, rel, out)),
    ):
        with pytest.raises(ValueError, match=msg.format(name)):
            core.model_radiation_probabilities(*cols)
        with pytest.raises(ValueError, match=msg.format(name)):
            core.model_radiation_flows_arrow(*cols, "flows")
        with pytest.raises(ValueError, match=msg.format(name)):
            core.model_radiation_sample_flows_arrow(*cols, 1)
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        core.model_radiation_probabilities(lat, lon, rel, np.repeat(out, 2)[::2])
    with pytest.raises(ValueError, match="expected float64 Arrow array for longitudes"):
        core.model_radiation_flows_arrow(lat, pa.array([1, 2, 3, 4]), rel, out, "flows")
    with pytest.raises(TypeError, match="argument 'out_format'"):
        core.model_radiation_flows_arrow(lat, lon, rel, out, None)
    with pytest.raises(OverflowError):
        core.model_radiation_sample_flows_arrow(lat, lon, rel, out, -1)
    # A negative relevance makes a weight negative while the group sum stays positive.
    lat3, lon3 = np.zeros(3), np.array([0.0, 1.0, 2.0])
    rel3 = np.array([5.0, -1.0, 4.0])
    assert min(core.model_radiation_probabilities(lat3, lon3, rel3, rel3)[2]) < 0
    with pytest.raises(ValueError, match="A weight is invalid in distribution"):
        core.model_radiation_sample_flows_arrow(lat3, lon3, rel3, np.ones(3), 1)
    for bad in (np.inf, 2.0**64):
        with pytest.raises(ValueError, match="tot_outflows must be finite"):
            core.model_radiation_sample_flows_arrow(lat, lon, rel, np.array([1.0, bad, 1.0, 1.0]), 1)


# ---- results do not depend on the number of threads ----------------------------------


def test_results_independent_of_thread_count():
    code = """
import numpy as np, trakelo._core as c
rng = np.random.default_rng(8)
n = 700
lat, lon = rng.uniform(40, 46, n), rng.uniform(5, 14, n)
rel, out = rng.uniform(1, 100, n), rng.uniform(0, 300, n)
g = c.model_gravity_matrix_numpy(lat, lon, rel, out, "power_law", -2.0, 1.0, 1.0, "globally constrained", "flows")
s = c.model_gravity_matrix_numpy(lat, lon, rel, out, "exponential", 0.02, 1.0, 1.0, "x", "flows")
r = c.model_gravity_od_row_numpy(5, lat, lon, rel, "power_law", -2.0, 1.0, 1.0)
d = c.model_distance_matrix_numpy(lat, lon)
ro, rd, rv = c.model_radiation_flows_arrow(lat[:300], lon[:300], rel[:300], out[:300], "flows")
so, sd, sv = c.model_radiation_sample_flows_arrow(lat[:300], lon[:300], rel[:300], out[:300], 12345)
result = [x.tobytes().hex() for x in (g, s, r, d)] + [
    [a.to_pylist() for a in t] for t in ((ro, rd, rv), (so, sd, sv))]
"""
    assert run_single_cpu(code) == run_all_cpus(code)
