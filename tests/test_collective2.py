"""Collective measures and evaluation II: spatio-temporal visitation
distance, visitation distances and law, visitation cells, mean area volume,
truncated power-law fit, daily unique-location histogram."""

import math

import numpy as np
import pyarrow as pa
import pytest

from conftest import run_all_cpus, run_isolated, run_single_cpu
from columns import f64, u32

TWO_PI = 6.283185307179586
R_EARTH_M = 6371008.8


def ts_us(values):
    return pa.array(values, pa.timestamp("us"))


# ---- spatio-temporal visitation distance --------------------------------------


def haversine_m(lat1, lng1, lat2, lng2):
    r = 0.017453292519943295
    a = np.sin((lat2 - lat1) * r * 0.5) ** 2 + np.cos(lat1 * r) * np.cos(lat2 * r) * np.sin((lng2 - lng1) * r * 0.5) ** 2
    return 2 * np.arcsin(np.sqrt(a)) * R_EARTH_M


def ground_costs(a, b, alpha, period):
    """Dense cost matrix (metres) of the visits of A against those of B."""
    kappa = alpha * period / TWO_PI
    d = haversine_m(a[0][:, None], a[1][:, None], b[0][None, :], b[1][None, :])
    ph = lambda t: np.mod(t, period) / period * TWO_PI
    delta = np.mod(np.abs(ph(a[2])[:, None] - ph(b[2])[None, :]), TWO_PI)
    chord = 2 * kappa * np.sin(np.minimum(delta, TWO_PI - delta) * 0.5)
    return np.sqrt(d * d + chord * chord).astype(np.float32).astype(np.float64)


def normalised(w):
    w = np.asarray(w, np.float32)
    return (w / (np.float32(w.sum(dtype=np.float32)) + np.float32(1e-7))).astype(np.float64)


def masked_sinkhorn(cost, mask, pa_, pb, reg, iters):
    """Log-domain Sinkhorn on the pairs of `mask` only (float64), f then g."""
    c = np.where(mask, cost, np.inf)
    f = np.zeros(len(pa_))
    g = np.zeros(len(pb))
    lse = lambda x, axis: np.logaddexp.reduce(x, axis=axis)
    for _ in range(iters):
        f = reg * (np.log(pa_) - lse((g[None, :] - c) / reg, 1))
        g = reg * (np.log(pb) - lse((f[:, None] - c) / reg, 0))
    plan = np.where(mask, np.exp((f[:, None] + g[None, :] - c) / reg), 0.0)
    return float(np.sum(np.where(mask, plan * cost, 0.0)))


def visits(rng, n, lat0=45.0, lng0=7.0, spread=0.002):
    return (
        lat0 + rng.uniform(-spread, spread, n),
        lng0 + rng.uniform(-spread, spread, n),
        rng.uniform(0, 1440, n),
        rng.uniform(0.5, 2.0, n),
    )


@pytest.mark.parametrize("na, nb, reg", [(1, 1, 50.0), (5, 9, 100.0), (64, 64, 200.0), (30, 64, 80.0)])
def test_stvd_against_pot_on_complete_graphs(core, na, nb, reg):
    ot = pytest.importorskip("ot")
    rng = np.random.default_rng(na * 100 + nb)
    a, b = visits(rng, na), visits(rng, nb)
    got = core.stvd_emd(*a, *b, alpha=2.0, reg=reg, max_iter=3000, tol=1e-7)
    cost = ground_costs(a, b, 2.0, 1440.0)
    pa_, pb = normalised(a[3]), normalised(b[3])
    # Both sides normalised to one for POT; the 1e-7 of our normalisation
    # moves the cost by far less than the tolerance.
    expected = ot.sinkhorn2(pa_ / pa_.sum(), pb / pb.sum(), cost, reg, method="sinkhorn_log", numItermax=20000,
                            stopThr=1e-10)
    assert got == pytest.approx(float(expected), rel=2e-4, abs=1e-3)


@pytest.mark.parametrize("ring", [30, 32, 33, 40])
def test_stvd_candidate_pairs_follow_the_h3_grid_disk(core, ring):
    h3 = pytest.importorskip("h3")
    c0 = h3.latlng_to_cell(45.0, 7.0, 8)
    c1 = sorted(h3.grid_ring(c0, ring))[0]
    p0, p1 = h3.cell_to_latlng(c0), h3.cell_to_latlng(c1)
    a = (np.array([p0[0], p1[0]]), np.array([p0[1], p1[1]]), np.array([0.0, 0.0]), np.array([1.0, 1.0]))
    b = (np.array([p0[0] + 1e-4, p1[0] + 1e-4]), np.array([p0[1], p1[1]]), np.array([0.0, 0.0]), np.array([1.0, 3.0]))
    cells_a = [h3.latlng_to_cell(la, lo, 8) for la, lo in zip(a[0], a[1])]
    cells_b = [h3.latlng_to_cell(la, lo, 8) for la, lo in zip(b[0], b[1])]
    mask = np.array([[h3.grid_distance(x, y) <= 32 for y in cells_b] for x in cells_a])
    assert mask[0, 1] == (ring <= 32)
    reg, iters = 30000.0, 60
    got = core.stvd_emd(*a, *b, alpha=0.0, reg=reg, max_iter=iters)
    cost = ground_costs(a, b, 0.0, 1440.0)
    expected = masked_sinkhorn(cost, mask, normalised(a[3]), normalised(b[3]), reg, iters)
    assert got == pytest.approx(expected, rel=1e-4)


def test_stvd_single_pairs(core):
    one = lambda *v: np.array(v, dtype=np.float64)
    # Same place, same phase (60 and 1500 with a period of 1440).
    assert core.stvd_emd(one(1.0), one(2.0), one(60.0), one(1.0), one(1.0), one(2.0), one(1500.0), one(1.0)) == 0.0
    # Phases pi apart cost 2 kappa; the last update of g gives the pair w_b / (w_b + 1e-7).
    kappa = 10.0 * 1440.0 / TWO_PI
    wb = np.float32(0.25)
    got = core.stvd_emd(one(1.0), one(2.0), one(60.0), one(3.0), one(1.0), one(2.0), one(780.0), one(0.25))
    assert got == pytest.approx(float(np.float32(2 * kappa)) * float(wb / (wb + np.float32(1e-7))), rel=1e-6)
    # Alpha 0: great-circle metres only; a negative alpha equals its absolute value.
    args = (one(0.0), one(0.0), one(0.0), one(1.0), one(0.001), one(0.0), one(700.0), one(1.0))
    d = haversine_m(0.0, 0.0, 0.001, 0.0)
    assert core.stvd_emd(*args, alpha=0.0) == pytest.approx(d, rel=1e-6)
    assert core.stvd_emd(*args, alpha=-3.0) == core.stvd_emd(*args, alpha=3.0)


def test_stvd_zero_weight_visit_carries_no_mass(core):
    rng = np.random.default_rng(3)
    a, b = visits(rng, 6), visits(rng, 5)
    wa = a[3].copy()
    wa[2] = 0.0
    got = core.stvd_emd(a[0], a[1], a[2], wa, *b, reg=100.0, max_iter=500)
    cost = ground_costs(a, b, 10.0, 1440.0)
    keep = np.arange(6) != 2
    expected = masked_sinkhorn(cost[keep], np.ones((5, 5), bool), normalised(wa)[keep], normalised(b[3]), 100.0, 500)
    assert math.isfinite(got)
    assert got == pytest.approx(expected, rel=1e-4)
    # A weight of -0.0 is accepted.
    wa[2] = -0.0
    assert core.stvd_emd(a[0], a[1], a[2], wa, *b, reg=100.0, max_iter=500) == got


def test_stvd_large_duals_converge_with_default_reg(core):
    # Every B visit 200 m north of its A visit, the others kilometres away:
    # with reg 0.01 the duals reach about 200 / 0.01, far beyond the range of
    # a single-precision exponential, yet the marginals are met at once.
    n = 20
    lat_a = 45.0 + 0.02 * np.arange(n)
    lng = np.full(n, 7.0)
    t = np.zeros(n)
    w = np.ones(n)
    lat_b = lat_a + 200.0 / 111_195.0
    got = core.stvd_emd(lat_a, lng, t, w, lat_b, lng, t, w, tol=1e-4, max_iter=30)
    d = haversine_m(lat_a, lng, lat_b, lng)
    # Single precision: duals near 200 / 0.01 keep about three digits of each pair's mass.
    assert got == pytest.approx(float(np.mean(d)), rel=2e-3)


def test_stvd_tolerance_and_iterations(core):
    rng = np.random.default_rng(7)
    a, b = visits(rng, 12), visits(rng, 12)
    # Without tol: exactly max_iter iterations, never the convergence error.
    assert math.isfinite(core.stvd_emd(*a, *b, max_iter=1))
    with pytest.raises(ValueError, match=r"^Sinkhorn did not converge in 25 iterations$"):
        core.stvd_emd(*a, *b, max_iter=25, tol=1e-30)
    # Converged after a multiple of ten: more iterations allowed change nothing.
    r1 = core.stvd_emd(*a, *b, reg=500.0, max_iter=1000, tol=1e-4)
    r2 = core.stvd_emd(*a, *b, reg=500.0, max_iter=2000, tol=1e-4)
    assert r1 == r2
    # Checked only every tenth iteration: with max_iter 19 the loose
    # tolerance stops it at 10, the same as with max_iter 10 and no tol.
    assert core.stvd_emd(*a, *b, reg=500.0, max_iter=19, tol=1.0) == core.stvd_emd(*a, *b, reg=500.0, max_iter=10)


def visits_within(rng, n, across_m):
    """n visits at one time of day, any two of them at most across_m metres apart."""
    r = across_m / 2 * np.sqrt(rng.uniform(0, 1, n))
    theta = rng.uniform(0, TWO_PI, n)
    lat = 45.0 + r * np.cos(theta) / 111_195.0
    lng = 7.0 + r * np.sin(theta) / (111_195.0 * math.cos(math.radians(45.0)))
    return lat, lng, np.full(n, 600.0), rng.uniform(0.5, 2.0, n)


UNCONVERGED = (r"^Sinkhorn did not converge in {} iterations: largest marginal error \S+ "
               r"\(\S+% of the largest normalised weight\); the cost is not reliable, raise max_iter or reg$")


def test_stvd_unconverged_run_warns(core):
    ot = pytest.importorskip("ot")
    import warnings

    rng = np.random.default_rng(1)
    a, b = visits_within(rng, 5, 300.0), visits_within(rng, 5, 300.0)
    pa_, pb = normalised(a[3]), normalised(b[3])
    exact = ot.emd2(pa_ / pa_.sum(), pb / pb.sum(), ground_costs(a, b, 10.0, 1440.0))
    # The defaults stop far from the answer: the same value as before, now with a warning.
    with pytest.warns(RuntimeWarning, match=UNCONVERGED.format(200)) as record:
        got = core.stvd_emd(*a, *b)
    assert len(record) == 1
    assert got == pytest.approx(47.9269, rel=1e-4)
    assert got < 0.6 * exact
    # Warnings as errors: the call raises, and nothing is left behind.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match=UNCONVERGED.format(200)):
            core.stvd_emd(*a, *b)
        # Converged runs (enough iterations, or a larger reg) and runs with tol never warn.
        assert core.stvd_emd(*a, *b, max_iter=20_000) == pytest.approx(exact, rel=2e-3)
        assert core.stvd_emd(*a, *b, reg=1.0, max_iter=2000) == pytest.approx(exact, rel=2e-3)
        assert core.stvd_emd(*a, *b, max_iter=20_000, tol=1e-3) == pytest.approx(exact, rel=2e-3)


def _stvd_args(**change):
    args = dict(
        lats_a=[1.0], lngs_a=[1.0], times_a=[0.0], weights_a=[1.0],
        lats_b=[1.0], lngs_b=[1.0], times_b=[0.0], weights_b=[1.0],
    )
    args.update(change)
    return {k: (np.array(v, dtype=np.float64) if isinstance(v, list) else v) for k, v in args.items()}


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(lats_a=pa.array([1], pa.int64())), "expected float64 Arrow array for lats_a"),
        (dict(weights_b=pa.array([None], pa.float64())), "Arrow array for weights_b must not contain nulls"),
        (dict(lats_a=f64([]), lngs_a=[1.0, 2.0]), "distributions must be non-empty"),
        (dict(lats_b=f64([])), "distributions must be non-empty"),
        (dict(times_a=[0.0, 1.0]), "all arrays for distribution A must have the same length"),
        (dict(weights_b=[1.0, 1.0]), "all arrays for distribution B must have the same length"),
        (dict(cyclical_period=-1.0), "cyclical_period must be positive"),
        (dict(cyclical_period=0.0, alpha=math.nan), "cyclical_period must be positive"),
        (dict(cyclical_period=math.nan), "alpha and cyclical_period must be finite"),
        (dict(alpha=math.inf), "alpha and cyclical_period must be finite"),
        (dict(lats_b=[math.nan]), "coordinates and times must be finite"),
        (dict(times_a=[math.inf], weights_a=[-1.0]), "coordinates and times must be finite"),
        (dict(weights_a=[-1.0]), "weights must be finite and non-negative"),
        (dict(weights_b=[math.nan], reg=0.0), "weights must be finite and non-negative"),
        (dict(weights_b=[1e300]), "weights must be finite and non-negative"),
        (dict(reg=0.0), "sinkhorn reg must be positive and finite"),
        (dict(reg=math.inf), "sinkhorn reg must be positive and finite"),
        (dict(reg=1e-50), "sinkhorn reg must be positive and finite"),
        (dict(max_iter=0), "sinkhorn max_iter must be positive"),
        (dict(tol=0.0), "sinkhorn tol must be positive and finite"),
        (dict(tol=1e-60), "sinkhorn tol must be positive and finite"),
        (dict(tol=math.nan, weights_a=[0.0]), "sinkhorn tol must be positive and finite"),
        (dict(weights_a=[0.0]), "weights must sum to a positive value"),
        (dict(weights_b=[1e-50]), "weights must sum to a positive value"),
    ],
)
def test_stvd_errors(core, change, message):
    with pytest.raises(ValueError, match="^" + __import__("re").escape(message) + "$"):
        core.stvd_emd(**_stvd_args(**change))


@pytest.mark.parametrize("change", [dict(max_iter=-1), dict(alpha="x"), dict(tol="x")])
def test_stvd_binding_errors(core, change):
    with pytest.raises((TypeError, OverflowError)):
        core.stvd_emd(**_stvd_args(**change))


# ---- visitation distances and law ----------------------------------------------


def test_visitation_distances(core):
    rng = np.random.default_rng(1)
    cols = [rng.uniform(-80, 80, 50), rng.uniform(-170, 170, 50), rng.uniform(-80, 80, 50), rng.uniform(-170, 170, 50)]
    cols[2][3] = math.nan
    expected = haversine_m(*cols) / 1000
    got = core.visitation_distances(*[f64(c) for c in cols])
    got_km = core.visitation_distances_km(*[list(c) for c in cols])
    np.testing.assert_allclose(got, expected, rtol=1e-12)
    assert math.isnan(got[3]) and math.isnan(got_km[3])
    assert got_km[:3] == got[:3] and got_km[4:] == got[4:]
    assert core.visitation_distances(f64([]), f64([]), f64([]), f64([])) == []


@pytest.mark.parametrize(
    "lengths, message",
    [
        ((1, 2, 3, 3), "home_latitudes and home_longitudes must have the same length"),
        ((1, 1, 2, 3), "location_latitudes and location_longitudes must have the same length"),
        ((1, 1, 2, 2), "home and location coordinate arrays must have the same length"),
    ],
)
def test_visitation_distance_errors(core, lengths, message):
    with pytest.raises(ValueError, match="^" + message + "$"):
        core.visitation_distances(*[f64([0.0] * n) for n in lengths])
    with pytest.raises(ValueError, match="^" + message + "$"):
        core.visitation_distances_km(*[[0.0] * n for n in lengths])
    with pytest.raises(ValueError, match="^expected float64 Arrow array for location_latitudes$"):
        core.visitation_distances(f64([0.0]), f64([0.0]), pa.array([1]), pa.array([None], pa.float64()))
    with pytest.raises(TypeError):
        core.visitation_distances_km([0.0], "ab", [0.0], [0.0])


def law_reference(users, locs, r, f, n_bins, w):
    import pandas as pd

    df = pd.DataFrame({"u": users, "l": locs, "r": r, "f": f})
    df = df[np.isfinite(df.r) & (df.r > 0) & np.isfinite(df.f) & (df.f > 0)].copy()
    if df.empty:
        return [], []
    df["c"] = w * 0.5 + w * np.floor(df.r / w)
    g = df.groupby(["l", "c", "f"], dropna=False)["u"].nunique(dropna=False).reset_index()
    x = (g.c * g.f).to_numpy()
    dens = (g.u / (w * (g.c * TWO_PI))).to_numpy()
    order = np.lexsort((dens, x))
    x, dens = x[order], dens[order]
    if x[0] == x[-1]:
        return [x[0]], [dens.mean()]
    a, b = math.log10(x[0]), math.log10(x[-1])
    edges = [10 ** (a + (k * (b - a)) / n_bins) for k in range(n_bins + 1)]
    edges[0], edges[-1] = x[0], x[-1]
    centres, means = [], []
    for k in range(n_bins):
        lo, hi = edges[k], edges[k + 1]
        sel = (x >= lo) & ((x < hi) | ((k == n_bins - 1) & (x <= hi)))
        if sel.any():
            centres.append(math.sqrt(lo * hi))
            means.append(dens[sel].sum() / sel.sum())
    return centres, means


@pytest.mark.parametrize("n_bins, width", [(5, 1.0), (20, 0.5), (1, 3.0)])
def test_visitation_law_against_pandas(core, n_bins, width):
    rng = np.random.default_rng(n_bins)
    n = 3000
    users = rng.integers(0, 40, n)
    locs = [f"L{i}" for i in rng.integers(0, 15, n)]
    r = rng.exponential(5.0, n)
    r[::17] = -1.0
    r[::23] = math.nan
    f = rng.integers(1, 6, n).astype(float)
    f[::31] = 0.0
    centres, dens = core.bin_visitation_law_arrow(pa.array(users), pa.array(locs), f64(r), f64(f), n_bins, width)
    ec, ed = law_reference(users, locs, r, f, n_bins, width)
    np.testing.assert_allclose(centres.to_numpy(), ec, rtol=1e-12)
    np.testing.assert_allclose(dens.to_numpy(), ed, rtol=1e-12)


def test_visitation_law_examples(core):
    law = lambda u, l, r, f, n=3, w=1.0: [
        a.to_pylist() for a in core.bin_visitation_law_arrow(pa.array(u), pa.array(l), f64(r), f64(f), n, w)
    ]
    # Two distances in one ring with one f count one user; r = 2w is in the ring above.
    c, d = law([1, 1], [7, 7], [2.0, 2.9], [1.0, 1.0])
    assert c == [2.5] and d == [pytest.approx(1 / (2.5 * TWO_PI))]
    # Null ids count as one user and one location.
    c, d = law(pa.array([None, None], pa.int64()), pa.array([None, None], pa.string()), [1.0, 1.0], [2.0, 2.0])
    assert c == [3.0] and d == [pytest.approx(1 / (1.5 * TWO_PI))]
    # Nothing usable, or an infinite ring width: empty.
    assert law([1], [1], [0.0], [1.0]) == [[], []]
    assert law([1], [1], [1.0], [1.0], w=math.inf) == [[], []]
    assert law(pa.array([], pa.int64()), pa.array([], pa.string()), [], []) == [[], []]


def test_visitation_law_drops_products_that_overflow(core):
    # Finite r_km and f whose product is infinite: the point has no bin.
    law = lambda *rows: [a.to_pylist() for a in core.bin_visitation_law_arrow(
        pa.array([u for u, _, _, _ in rows]), pa.array([l for _, l, _, _ in rows]), f64([r for _, _, r, _ in rows]),
        f64([f for _, _, _, f in rows]), 3, 1.0)]
    kept = [(1, 2, 1.0, 1.0), (2, 3, 3.0, 2.0)]
    assert law((1, 1, 1e200, 1e200), *kept) == law(*kept)
    assert law((1, 1, 1e200, 1e200)) == [[], []]


def test_visitation_law_time_follows_the_points_not_the_bin_count():
    code = """
import pyarrow as pa, trakelo._core as c
f64 = lambda v: pa.array(v, pa.float64())
law = c.bin_visitation_law_arrow(pa.array([1, 1, 2]), pa.array([1, 2, 3]), f64([1e200, 1.0, 3.0]),
                                 f64([1e200, 1.0, 2.0]), 2**64 - 1, 1.0)
result = [a.to_pylist() for a in law]
"""
    centres, densities = run_isolated(code, timeout=60)
    # Bins so narrow that each point has its own.
    assert centres == pytest.approx([1.5, 7.0], rel=1e-12)
    assert densities == pytest.approx([1 / (1.5 * TWO_PI), 1 / (3.5 * TWO_PI)], rel=1e-12)


@pytest.mark.parametrize(
    "args, message",
    [
        ((pa.array([1]), pa.array([1]), f64([1.0]), pa.array([1]), 3, 1.0), "expected float64 Arrow array for f"),
        ((pa.array([1]), pa.array([1]), f64([None]), f64([1.0]), 3, 1.0), "Arrow array for r_km must not contain nulls"),
        ((pa.array([1]), pa.array([[1]]), f64([1.0]), f64([1.0]), 0, 0.0), "unsupported Arrow dtype for factorization: arrow format '+l'"),
        ((pa.array([1]), pa.array([1]), f64([1.0]), f64([1.0]), 0, 0.0), "distance_bin_width_km must be positive"),
        ((pa.array([1]), pa.array([1]), f64([1.0]), f64([1.0]), 3, math.nan), "distance_bin_width_km must be positive"),
        ((pa.array([], pa.int64()), pa.array([], pa.int64()), f64([]), f64([]), 0, 1.0), "n_bins must be positive"),
        ((pa.array([1, 2]), pa.array([1]), f64([1.0]), f64([1.0]), 3, 1.0), "all visitation-law columns must have the same length"),
    ],
)
def test_visitation_law_errors(core, args, message):
    with pytest.raises(ValueError) as e:
        core.bin_visitation_law_arrow(*args)
    assert str(e.value) == message


# ---- visitation cells --------------------------------------------------------------


def test_visitation_cells_against_pandas(core):
    import pandas as pd

    rng = np.random.default_rng(11)
    n = 5000
    df = pd.DataFrame({
        "u": rng.integers(0, 30, n).astype(np.uint32),
        "c": rng.integers(0, 20, n).astype(np.uint64) + (1 << 60),
        "t": rng.integers(-5 * 86_400_000, 10 * 86_400_000, n),
        "lat": rng.uniform(-50, 50, n),
        "lng": rng.uniform(-50, 50, n),
    })
    df.loc[::13, "lat"] = math.nan
    df.loc[::29, "lng"] = math.inf
    got = core.aggregate_visitation_cells_arrow(
        u32(df.u), pa.array(df.c, pa.uint64()), pa.array(df.t, pa.int64()), f64(df.lat.to_numpy()), f64(df.lng.to_numpy()))
    ok = df[np.isfinite(df.lat) & np.isfinite(df.lng)].copy()
    ok["day"] = ok.t // 86_400_000
    ref = ok.groupby(["u", "c"], sort=True).agg(rows=("t", "size"), days=("day", "nunique"), lat=("lat", "first"),
                                                lng=("lng", "first")).reset_index()
    assert got[0].to_pylist() == ref.u.tolist()
    assert got[1].to_pylist() == ref.c.tolist()
    assert got[2].to_pylist() == ref.rows.tolist()
    assert got[3].to_pylist() == ref.days.astype(float).tolist()
    assert got[4].to_pylist() == ref.lat.tolist()
    assert got[5].to_pylist() == ref.lng.tolist()


def test_visitation_cells_examples(core):
    got = core.aggregate_visitation_cells_arrow(
        u32([1, 1, 1, 1]), pa.array([5, 5, 5, 5], pa.uint64()), pa.array([86_399_999, 86_400_000, 0, -1], pa.int64()),
        f64([1.0, 2.0, 3.0, 4.0]), f64([0.0] * 4))
    assert [a.to_pylist() for a in got] == [[1], [5], [4], [3.0], [1.0], [0.0]]
    assert all(len(a) == 0 for a in core.aggregate_visitation_cells_arrow(
        u32([]), pa.array([], pa.uint64()), pa.array([], pa.int64()), f64([]), f64([])))


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(user_codes=pa.array([1], pa.uint64())), "expected uint32 Arrow array for user_codes"),
        (dict(h3_cells=pa.array([1], pa.int64()), lats=f64([None])), "expected uint64 Arrow array for h3_cells"),
        (dict(timestamps_ms=pa.array([1], pa.timestamp("ms"))), "expected int64 Arrow array for timestamps_ms"),
        (dict(lngs=f64([None])), "Arrow array for lngs must not contain nulls"),
        (dict(lats=f64([1.0, 2.0])), "all visitation-cell columns must have the same length"),
    ],
)
def test_visitation_cells_errors(core, change, message):
    args = dict(user_codes=u32([1]), h3_cells=pa.array([1], pa.uint64()), timestamps_ms=pa.array([1], pa.int64()),
                lats=f64([1.0]), lngs=f64([1.0]))
    args.update(change)
    with pytest.raises(ValueError) as e:
        core.aggregate_visitation_cells_arrow(**args)
    assert str(e.value) == message


# ---- mean area volume ------------------------------------------------------------------

SLOT = 600_000_000
DAY = 86_400_000_000


def area_volume_reference(area, user, start, end):
    import pandas as pd

    recs = []
    for a, u, s, e in zip(area, user, start, end):
        if a is None or u is None or s is None or e is None:
            continue
        for t in range((s // SLOT) * SLOT, (e // SLOT) * SLOT + 1, SLOT):
            recs.append((a, t // DAY, (t % DAY) // 60_000_000, u))
    if not recs:
        return [], [], []
    df = pd.DataFrame(recs, columns=["a", "d", "m", "u"])
    df["w"] = (df.d + 4) % 7  # 1970-01-01 was a Thursday
    g = df.groupby(["a", "d", "w", "m"]).u.nunique().reset_index()
    dates = df.groupby(["a", "w"]).d.nunique().rename("n").reset_index()
    s = g.groupby(["a", "w", "m"]).u.sum().reset_index().merge(dates, on=["a", "w"])
    s["mean"] = s.u / s.n
    v = (s.groupby(["a", "m"])["mean"].sum() / 7).reset_index()
    v = v[v["mean"] > 0]
    return v.a.tolist(), v.m.tolist(), v["mean"].tolist()


def test_mean_area_volume_against_pandas(core):
    rng = np.random.default_rng(2)
    n = 400
    start = rng.integers(-3 * DAY, 20 * DAY, n)
    end = start + rng.integers(-SLOT, 3 * 3600 * 10**6, n)
    area = [int(x) for x in rng.integers(0, 5, n)]
    user = [int(x) for x in rng.integers(0, 20, n)]
    area[5] = None
    user[9] = None
    start = [int(x) for x in start]
    end = [int(x) for x in end]
    end[11] = None
    got = core.mean_area_volume_arrow(u32(area), u32(user), ts_us(start), pa.array(end, pa.timestamp("us", tz="UTC")))
    ea, em, ev = area_volume_reference(area, user, start, end)
    assert got[0].to_pylist() == ea
    assert got[1].to_pylist() == em
    np.testing.assert_allclose(got[2].to_numpy(), ev, rtol=1e-12)


def test_mean_area_volume_examples(core):
    mon = 4 * DAY  # 1970-01-05 was a Monday
    h8 = 8 * 3600 * 10**6
    run = lambda a, u, s, e: [x.to_pylist() for x in core.mean_area_volume_arrow(u32(a), u32(u), ts_us(s), ts_us(e))]
    assert run([1], [1], [mon + h8], [mon + h8]) == [[1], [480], [1 / 7]]
    # Two Mondays active, the user at 08:00 on one of them.
    got = run([1, 1], [1, 2], [mon + h8, mon + 7 * DAY], [mon + h8, mon + 7 * DAY])
    assert got[2][got[1].index(480)] == pytest.approx(0.5 / 7)
    # 23:55 to 00:05 counts in slot 1430 of one date and slot 0 of the next.
    assert run([1], [1], [DAY - 300 * 10**6], [DAY + 300 * 10**6])[1] == [0, 1430]
    # End in an earlier slot than the start: nothing. Before 1970: floor.
    assert run([1], [1], [SLOT * 2], [SLOT - 1]) == [[], [], []]
    assert run([1], [1], [-1], [-1]) == [[1], [1430], [1 / 7]]
    assert run([], [], [], []) == [[], [], []]


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(area_codes=pa.array([1], pa.uint64())), "expected uint32 Arrow array for area_codes"),
        (dict(user_codes=pa.array([1], pa.int32())), "expected uint32 Arrow array for user_codes"),
        (dict(starts_us=pa.array([1], pa.int64())), "expected timestamp[us] Arrow array for starts_us"),
        (dict(ends_us=pa.array([1], pa.timestamp("ms"))), "expected timestamp[us] Arrow array for ends_us"),
        (dict(ends_us=pa.array([1], pa.timestamp("ns"))), "expected timestamp[us] Arrow array for ends_us"),
        (dict(ends_us=ts_us([1, None])), "area, user, start, and end arrays must have the same length"),
        (dict(ends_us=ts_us([9_000_000_000_000_000_000])), "timestamp is outside the supported date range"),
        (dict(starts_us=ts_us([-9_000_000_000_000_000_000]), ends_us=ts_us([0])), "timestamp is outside the supported date range"),
    ],
)
def test_mean_area_volume_errors(core, change, message):
    args = dict(area_codes=u32([1]), user_codes=u32([1]), starts_us=ts_us([0]), ends_us=ts_us([1]))
    args.update(change)
    with pytest.raises(ValueError) as e:
        core.mean_area_volume_arrow(**args)
    assert str(e.value) == message


def test_mean_area_volume_huge_expansion_is_memory_error(core):
    # Within the date range, but far more slots than memory can hold.
    with pytest.raises(MemoryError):
        core.mean_area_volume_arrow(u32([1]), u32([1]), ts_us([-8_000_000_000_000_000_000]),
                                    ts_us([8_000_000_000_000_000_000 - 1]))


# ---- truncated power-law fit --------------------------------------------------------------


def powerlaw_reference(values, n_bins):
    v = np.sort(np.array([x for x in values if 0 < x < math.inf]))
    q = len(v)
    lo, hi = max(v[0], 1e-9), v[-1]
    m = max(min(q, n_bins), 2)
    a, b = math.log10(lo), math.log10(hi)
    edges = [10 ** (a + (k * (b - a)) / m) for k in range(m + 1)]
    edges[0], edges[-1] = lo, hi
    centres, dens = [], []
    for k in range(m):
        sel = (v >= edges[k]) & ((v < edges[k + 1]) | ((k == m - 1) & (v <= edges[k + 1])))
        width = edges[k + 1] - edges[k]
        if sel.sum() > 0 and width > 0:
            centres.append(math.sqrt(edges[k] * edges[k + 1]))
            dens.append(sel.sum() / (width * q))
    y = [math.log(d) for d in dens]

    def search(x0s, alphas, cutoffs):
        best = (math.inf, 1.0, 1.0, 1.5, 100.0)
        for x0 in x0s:
            for al in alphas:
                for cu in cutoffs:
                    g = [math.log(x0 + c) * (-al) - c / cu for c in centres]
                    s = 0.0
                    for yj, gj in zip(y, g):
                        s += yj - gj
                    lnc = s / len(g)
                    sse = 0.0
                    for yj, gj in zip(y, g):
                        sse += (yj - (lnc + gj)) ** 2
                    if sse < best[0]:
                        best = (sse, math.exp(lnc), x0, al, cu)
        return best

    L = -4.605170185988091
    vmax = v[-1]
    Z = math.log(max(vmax, 1.0)) - L
    K = math.log(max(20 * vmax, 10))
    s1 = search([math.exp((Z * k) / 9 + L) for k in range(10)], [0.2 + (k * 3.8) / 15 for k in range(16)],
                [math.exp((K * k) / 13) for k in range(14)])

    def lg(l, h, n):
        d = math.log(h) - math.log(l)
        return [math.exp(math.log(l) + (d * k) / (n - 1)) for k in range(n)]

    xl = max(s1[2] / 3, 0.001)
    s = max(s1[3] - 0.6, 0.01)
    w = (s1[3] + 0.6) - s
    cl = max(s1[4] / 3, 0.1)
    s2 = search(lg(xl, max(3 * s1[2], 1.01 * xl), 12), [s + (k * w) / 13 for k in range(14)],
                lg(cl, max(3 * s1[4], 1.01 * cl), 12))
    return s2[1:], centres, dens


@pytest.mark.parametrize("seed, n, n_bins, tiny", [(0, 2000, 25, True), (1, 50, 10, True), (2, 7, 100, False), (3, 300, 0, False)])
def test_powerlaw_fit_against_reference(core, seed, n, n_bins, tiny):
    rng = np.random.default_rng(seed)
    values = (rng.pareto(1.3, n) + 0.05) * 3
    values[::11] = 0.0
    values[::13] = -2.0
    values[::17] = math.nan
    if tiny:
        values[::19] = 1e-12  # counts in q, falls in no bin
    params, centres, dens = core.fit_truncated_powerlaw_grid(values, n_bins)
    ep, ec, ed = powerlaw_reference(values, n_bins)
    assert len(centres) == len(dens) <= max(min(n, n_bins), 2)
    assert centres == sorted(centres)
    np.testing.assert_allclose(centres, ec, rtol=1e-13)
    np.testing.assert_allclose(dens, ed, rtol=1e-13)
    np.testing.assert_allclose(params, ep, rtol=1e-12)


def test_powerlaw_examples(core):
    # n_bins 0 behaves as 2; the last bin holds the largest value.
    _, c, d = core.fit_truncated_powerlaw_grid(np.array([1.0, 2.0, 4.0]), 0)
    assert len(c) == 2 and c == pytest.approx([2 ** 0.5, 2 ** 1.5]) and d == pytest.approx([1 / 3, 2 / 3 / 2])


@pytest.mark.parametrize(
    "values, message",
    [
        ([], "at least two positive finite values are required"),
        ([5.0], "at least two positive finite values are required"),
        ([0.0, -1.0, math.nan, 5.0], "at least two positive finite values are required"),
        ([3.0, 3.0], "positive values must span a non-zero range"),
        ([1e-10, 1e-9], "positive values must span a non-zero range"),
        ([1e-12, 1.0], "not enough occupied histogram bins to fit"),
    ],
)
def test_powerlaw_errors(core, values, message):
    with pytest.raises(ValueError) as e:
        core.fit_truncated_powerlaw_grid(np.array(values, dtype=np.float64), 10)
    assert str(e.value) == message


def test_powerlaw_array_errors(core):
    with pytest.raises(TypeError):
        core.fit_truncated_powerlaw_grid(np.array([1, 2], dtype=np.int64), 3)
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        core.fit_truncated_powerlaw_grid(np.arange(10.0)[::2], 3)
    with pytest.raises(OverflowError):
        core.fit_truncated_powerlaw_grid(np.arange(10.0), -1)


# ---- daily unique-location histogram ---------------------------------------------------------


def test_daily_histogram_against_pandas(core):
    import pandas as pd

    rng = np.random.default_rng(4)
    n = 20000
    users = pa.array([f"u{i}" if i % 97 else None for i in rng.integers(0, 200, n)])
    locs = pa.array([int(i) if i % 89 else None for i in rng.integers(0, 50, n)], pa.int64())
    times = pa.array([int(t) if t % 101 else None for t in rng.integers(-3 * DAY, 30 * DAY, n)], pa.timestamp("us"))
    counts, freqs = core.daily_unique_location_histogram_arrow(users, locs, times)
    df = pd.DataFrame({"u": users.to_pandas(), "l": locs.to_pandas(), "t": times.cast(pa.int64()).to_pandas()}).dropna()
    df["d"] = df.t.astype(np.int64) // DAY
    ref = df.groupby(["u", "d"]).l.nunique().value_counts().sort_index()
    assert counts.to_pylist() == ref.index.tolist()
    assert freqs.to_pylist() == ref.tolist()


def test_daily_histogram_examples(core):
    run = lambda u, l, t: [x.to_pylist() for x in core.daily_unique_location_histogram_arrow(pa.array(u), pa.array(l), ts_us(t))]
    assert run(["a"] * 4, ["A", "B", "A", "A"], [0, 1, 2, DAY]) == [[1, 2], [1, 1]]
    assert run([1, 1, 1], [1, 2, 3], [DAY - 1, DAY, -1]) == [[1], [3]]
    assert run([1, 2], [1, 1], [0, 0]) == [[1], [2]]
    assert run(pa.array([], pa.int64()), pa.array([], pa.int64()), []) == [[], []]


@pytest.mark.parametrize(
    "args, message",
    [
        ((pa.array([[1]]), pa.array([1]), pa.array([1], pa.int64())), "expected timestamp[us] Arrow array for timestamps"),
        ((pa.array([1]), pa.array([1]), pa.array([1], pa.timestamp("ms"))), "expected timestamp[us] Arrow array for timestamps"),
        ((pa.array([1, 2]), pa.array([[1]]), ts_us([1])), "unsupported Arrow dtype for factorization: arrow format '+l'"),
        ((pa.array([1, 2]), pa.array([1]), ts_us([1])), "all daily-location columns must have the same length"),
    ],
)
def test_daily_histogram_errors(core, args, message):
    with pytest.raises(ValueError) as e:
        core.daily_unique_location_histogram_arrow(*args)
    assert str(e.value) == message


# ---- thread-count independence ------------------------------------------------------------------


def test_results_independent_of_thread_count():
    code = """
import numpy as np, pyarrow as pa
import trakelo._core as core
rng = np.random.default_rng(9)
n = 30000
lat = 45 + rng.uniform(-0.05, 0.05, (2, n)); lng = 7 + rng.uniform(-0.05, 0.05, (2, n))
t = rng.uniform(0, 1440, (2, n)); w = rng.uniform(0, 1, (2, n))
emd = core.stvd_emd(lat[0], lng[0], t[0], w[0], lat[1], lng[1], t[1], w[1], reg=50.0, max_iter=20)
m = 200000
start = rng.integers(0, 40 * 86400 * 10**6, m)
vol = core.mean_area_volume_arrow(pa.array(rng.integers(0, 50, m), pa.uint32()), pa.array(rng.integers(0, 500, m), pa.uint32()),
    pa.array(start, pa.timestamp('us')), pa.array(start + 3600 * 10**6, pa.timestamp('us')))
hist = core.daily_unique_location_histogram_arrow(pa.array(rng.integers(0, 1000, m)), pa.array(rng.integers(0, 300, m)),
    pa.array(start, pa.timestamp('us')))
cells = core.aggregate_visitation_cells_arrow(pa.array(rng.integers(0, 100, m), pa.uint32()), pa.array(rng.integers(0, 100, m), pa.uint64()),
    pa.array(start // 1000, pa.int64()), pa.array(rng.uniform(0, 1, m)), pa.array(rng.uniform(0, 1, m)))
fit = core.fit_truncated_powerlaw_grid(rng.pareto(1.5, m) + 0.1, 40)
result = [emd, [a.to_pylist() for a in vol], [a.to_pylist() for a in hist], [a.to_pylist()[:2000] for a in cells], fit]
"""
    assert run_single_cpu(code) == run_all_cpus(code)
