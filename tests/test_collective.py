"""Collective measures and evaluation: divergences, mean square displacement,
interest network, common part of links and commuters."""

import math
from fractions import Fraction

import numpy as np
import pyarrow as pa
import pytest

from conftest import run_all_cpus, run_single_cpu
from columns import f64, u32, u64


# ---- divergences -------------------------------------------------------------


@pytest.mark.parametrize(
    "name, a, b, expected",
    [
        ("wasserstein", [0, 1], [0, 1], 0.0),
        ("wasserstein", [0], [1, 2], 1.5),
        ("wasserstein", [1, 0], [0, 1], 0.0),
        ("wasserstein", [3.0, -1.0, 2.0], [2.0, 3.0, -1.0], 0.0),
        ("kullback_leibler_divergence", [1, 2], [1, 2], 0.0),
        ("kullback_leibler_divergence", [1, 0], [0, 1], math.inf),
        ("kullback_leibler_divergence", [2, 2], [1, 1], 0.0),
        ("kullback_leibler_divergence", [0, 1], [0.5, 0.5], math.log(2)),
        ("kullback_leibler_divergence", [], [], 0.0),
        ("jensen_shannon", [1, 0], [0, 1], math.log(2)),
        ("jensen_shannon", [2, 2], [1, 1], 0.0),
        ("jensen_shannon", [0, 0], [0, 0], 0.0),
        ("jensen_shannon", [math.nan, math.inf], [-math.inf, math.nan], 0.0),
        ("jensen_shannon", [], [], 0.0),
    ],
)
def test_divergence_examples(core, name, a, b, expected):
    assert getattr(core, name)(f64(a), f64(b)) == pytest.approx(expected, abs=1e-15)


def test_kullback_leibler_zero_sum_is_nan(core):
    assert math.isnan(core.kullback_leibler_divergence(f64([0, 0]), f64([1, 1])))


@pytest.mark.parametrize("sizes", [(1000, 1000), (700, 1300), (1, 50), (257, 256)])
def test_wasserstein_against_scipy(core, sizes):
    stats = pytest.importorskip("scipy.stats")
    rng = np.random.default_rng(sum(sizes))
    a = rng.normal(0, 1, sizes[0])
    b = rng.exponential(1.5, sizes[1])
    # Ties between and within the samples go through the merge's equal steps.
    b[: sizes[1] // 3] = np.round(b[: sizes[1] // 3], 1)
    a[: sizes[0] // 3] = np.round(a[: sizes[0] // 3], 1)
    assert core.wasserstein(a, b) == pytest.approx(stats.wasserstein_distance(a, b), rel=1e-9)
    assert core.wasserstein(f64(rng.permutation(a)), f64(b)) == core.wasserstein(np.sort(a), b)


def exact_wasserstein(a, b):
    """Area between the two empirical distribution functions in exact integers:
    sum over the merged values of |i n_b - j n_a| (x_next - x), over n_a n_b."""
    a, b = np.sort(a), np.sort(b)
    xs = np.unique(np.concatenate([a, b]))
    gaps = np.abs(np.searchsorted(a, xs[:-1], "right") * len(b) - np.searchsorted(b, xs[:-1], "right") * len(a))
    m, e = np.frexp(xs)
    mant = (m * 2.0**53).astype(np.int64)  # xs = mant * 2**(e - 53), exactly
    low = int((e - 53).min())
    scaled = [int(v) << (int(s) - low) for v, s in zip(mant, e - 53)]
    total = sum(int(g) * (hi - lo) for g, lo, hi in zip(gaps, scaled, scaled[1:]) if g)
    return Fraction(total, len(a) * len(b)) * Fraction(2) ** low


def two_long_tails(n):
    """Samples of n and n - 1 values that agree on [0, 1), each with one value at 1000."""
    return np.r_[np.arange(n - 1) / n, 1000.0], np.r_[np.arange(n - 2) / (n - 1), 1000.0]


def rounded_pareto(n, seed):
    return np.round(np.random.default_rng(seed).pareto(1.5, n), 2)


@pytest.mark.parametrize(
    "a, b",
    [
        # Tiny distribution gaps times a tail of 1000: rounding in the
        # distribution functions shows up in full.
        two_long_tails(100_000),
        two_long_tails(1_000_000),
        # Heavy tail, with ties within and between the samples.
        (rounded_pareto(20_000, 1), rounded_pareto(13_000, 2)),
        ([0.0], [1.0, 2.0]),
        # A million areas each below half an ulp of the total: a plain sum drops them.
        (np.r_[-1e6, 1 + 1e-10 * np.arange(10**6)], 1 + 1e-10 * np.arange(10**6) + 5e-11),
    ],
    ids=["tails-1e5", "tails-1e6", "pareto", "one-two", "small-areas"],
)
def test_wasserstein_unequal_sizes_exact(core, a, b):
    # Each area is rounded a few times, the sum is compensated: a few ulps in all.
    a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
    exact = exact_wasserstein(a, b)
    assert abs(Fraction(core.wasserstein(a, b)) - exact) <= exact * Fraction(1, 10**15)


@pytest.mark.parametrize("a, b", [([1.0, math.nan], [0.0, 1.0, 2.0]), ([0.0, 1.0], [math.nan, 1.0]),
                                  ([-math.nan, 1.0, 2.0], [0.0])])
def test_wasserstein_nan_is_nan(core, a, b):
    assert math.isnan(core.wasserstein(f64(a), f64(b)))


def test_wasserstein_infinite_values_terminate(core):
    assert core.wasserstein(f64([0.0, math.inf]), f64([0.0])) == math.inf
    assert math.isnan(core.wasserstein(f64([-math.inf, 1.0]), f64([math.inf])))  # 0 * (-inf - -inf)


def test_kl_and_js_against_scipy(core):
    pytest.importorskip("scipy")
    from scipy.spatial.distance import jensenshannon
    from scipy.stats import entropy

    rng = np.random.default_rng(7)
    for n in (1, 5, 100, 1000):
        a = rng.random(n) * 10
        b = rng.random(n) * 3 + 0.01
        a[1::4] = 0.0
        assert core.kullback_leibler_divergence(a, b) == pytest.approx(entropy(a, b), rel=1e-10, abs=1e-14)
        assert core.jensen_shannon(a, b) == pytest.approx(jensenshannon(a, b) ** 2, rel=1e-9, abs=1e-14)


@pytest.mark.parametrize(
    "name, a, b, message",
    [
        ("wasserstein", f64([]), f64([1.0]), "samples must be non-empty"),
        ("wasserstein", f64([1.0]), f64([]), "samples must be non-empty"),
        ("wasserstein", u32([1]), f64([1.0]), "expected float64 Arrow array for a"),
        ("wasserstein", f64([1.0]), f64([None]), "Arrow array for b must not contain nulls"),
        ("kullback_leibler_divergence", f64([1.0]), f64([1.0, 2.0]),
         "true and pred must have the same length, got 1 and 2"),
        ("kullback_leibler_divergence", f64([1.0, None]), u32([1]), "Arrow array for true must not contain nulls"),
        ("kullback_leibler_divergence", f64([1.0]), u32([1]), "expected float64 Arrow array for pred"),
        ("jensen_shannon", f64([1.0, 2.0, 3.0]), f64([1.0]), "distribution shapes must match, got 3 and 1"),
        ("jensen_shannon", f64([None]), f64([1.0]), "Arrow array for a must not contain nulls"),
        ("jensen_shannon", f64([1.0]), pa.array([1], pa.int64()), "expected float64 Arrow array for b"),
    ],
)
def test_divergence_errors(core, name, a, b, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        getattr(core, name)(a, b)


# ---- mean square displacement ------------------------------------------------


def test_square_displacement_km2(core):
    assert core.square_displacement_km2(45.0, 9.0, 45.0, 9.0) == 0.0
    d = core.haversine_km(0.0, 10.0, 1.0, 10.0)
    assert d == pytest.approx(111.195, abs=1e-3)
    assert core.square_displacement_km2(0.0, 10.0, 1.0, 10.0) == pytest.approx(d * d, rel=1e-14)
    assert math.isnan(core.square_displacement_km2(math.nan, 0.0, 0.0, 0.0))
    with pytest.raises(TypeError, match="lat_t"):
        core.square_displacement_km2(0.0, 0.0, "x", 0.0)


def msd_reference(core, lat, lon, t_ms, indices, ends, delta_s):
    """Plain Python over the rows as the groups list them."""
    total, counted, start = 0.0, 0, 0
    for end in ends:
        usable = [
            r for r in indices[start:end]
            if lat[r] is not None and lon[r] is not None and t_ms[r] is not None
            and math.isfinite(lat[r]) and math.isfinite(lon[r])
        ]
        start = end
        if not usable:
            continue
        ref = lag = usable[0]
        limit = delta_s + t_ms[ref] / 1000.0
        for r in usable:
            if not t_ms[r] / 1000.0 <= limit:
                break
            lag = r
        counted += 1
        total += core.square_displacement_km2(lat[ref], lon[ref], lat[lag], lon[lag])
    return total / counted if counted else 0.0


def random_table(seed, users=40, n=600):
    rng = np.random.default_rng(seed)
    lat = list(45 + rng.normal(0, 0.5, n))
    lon = list(9 + rng.normal(0, 0.5, n))
    t_ms = [int(v) for v in rng.integers(0, 7200_000, n)]
    for k in rng.choice(n, 40, replace=False):
        lat[k] = None
    for k in rng.choice(n, 20, replace=False):
        lon[k] = math.nan
    for k in rng.choice(n, 20, replace=False):
        t_ms[k] = None
    uid = rng.integers(0, users, n)
    order = rng.permutation(n)
    order = order[np.argsort(uid[order], kind="stable")]
    indices = [int(i) for i in order]
    ends = [int(e) for e in np.cumsum(np.bincount(uid, minlength=users))]
    return lat, lon, t_ms, indices, ends


@pytest.mark.parametrize("delta_s", [0.0, 600.0, 3600.0, math.inf, -1.0, math.nan])
def test_mean_square_displacement_against_reference(core, delta_s):
    lat, lon, t_ms, indices, ends = random_table(int(abs(delta_s)) if math.isfinite(delta_s) else 3)
    got = core.mean_square_displacement_indexed(f64(lat), f64(lon), pa.array(t_ms, pa.int64()), u64(indices),
                                                u64(ends), delta_s)
    expected = msd_reference(core, lat, lon, t_ms, indices, ends, delta_s)
    assert got == pytest.approx(expected, rel=1e-12)
    if not delta_s >= 0:
        assert got == 0.0


@pytest.mark.parametrize(
    "lat, t_ms, indices, ends, delta_s, expected_pairs",
    [
        # Second point beyond the lag: contributes 0 but counts.
        ([0.0, 1.0, 0.0, 2.0], [0, 10_000, 0, 1_000], [0, 1, 2, 3], [2, 4], 5.0, [(0, 0), (2, 3)]),
        # The walk stops at the first later row even if a later-listed one is earlier.
        ([0.0, 1.0, 2.0], [0, 9_000, 1_000], [0, 1, 2], [3], 5.0, [(0, 0)]),
        # delta_s = 0 takes the last row of the leading run at t0.
        ([0.0, 1.0, 2.0, 3.0], [5_000, 5_000, 5_000, 6_000], [0, 1, 2, 3], [4], 0.0, [(0, 2)]),
        # Infinite lag: the last usable row.
        ([0.0, 1.0, 2.0], [0, 50_000, 10_000], [2, 0, 1], [3], math.inf, [(2, 1)]),
        # A row past the lag that is not usable does not stop the walk.
        ([0.0, math.nan, 2.0, 3.0], [0, 50_000, 1_000, 2_000], [0, 1, 2, 3], [4], 10.0, [(0, 3)]),
        # The smallest Int64 marks a missing time: neither reference nor lag point.
        ([0.0, 1.0, 2.0], [-(2**63), 0, 1_000], [0, 1, 2], [3], 10.0, [(1, 2)]),
        ([0.0, 1.0, 2.0, 3.0], [0, -(2**63), 1_000, 90_000], [0, 1, 2, 3], [4], 10.0, [(0, 2)]),
        # Empty groups and a group of unusable rows are not counted.
        ([math.nan, 1.0, 2.0], [0, 0, 1_000], [0, 1, 2], [0, 1, 1, 3], 10.0, [(1, 2)]),
        ([], [], [], [], 10.0, []),
    ],
)
def test_mean_square_displacement_cases(core, lat, t_ms, indices, ends, delta_s, expected_pairs):
    lon = [0.0] * len(lat)
    got = core.mean_square_displacement_indexed(f64(lat), f64(lon), pa.array(t_ms, pa.int64()), u64(indices),
                                                u64(ends), delta_s)
    sq = [core.square_displacement_km2(lat[a], 0.0, lat[b], 0.0) for a, b in expected_pairs]
    assert got == (sum(sq) / len(sq) if sq else 0.0)


def msd_args(n=3, **change):
    args = dict(latitudes=f64([0.0] * n), longitudes=f64([0.0] * n), timestamps_ms=pa.array([0] * n, pa.int64()),
                indices=u64(list(range(n))), ends=u64([n]), delta_s=1.0)
    args.update(change)
    return args


@pytest.mark.parametrize(
    "change, error, message",
    [
        (dict(latitudes=u32([1, 2, 3])), ValueError, "expected float64 Arrow array for latitudes"),
        (dict(longitudes=f64([0.0, 0.0])), ValueError, "latitudes and longitudes must have the same length"),
        (dict(timestamps_ms=pa.array([0], pa.int64())), ValueError,
         "latitudes, longitudes, and time values must have the same length"),
        (dict(timestamps_ms=f64([0.0] * 3)), ValueError, "expected int64 Arrow array for timestamps_ms"),
        (dict(indices=u32([0, 1, 2])), ValueError, "expected uint64 Arrow index array"),
        (dict(ends=u64([2, 1])), ValueError, "range ends must be monotonically non-decreasing"),
        (dict(ends=u64([4])), ValueError, "range end must be within index array bounds"),
        (dict(indices=u64([0, 1, 3])), ValueError, "index must be within coordinate array bounds"),
        (dict(delta_s="x"), TypeError, "delta_s"),
    ],
)
def test_mean_square_displacement_errors(core, change, error, message):
    with pytest.raises(error, match=message):
        core.mean_square_displacement_indexed(**msd_args(**change))


# ---- interest network ----------------------------------------------------------


def network(result):
    sources, targets, counts = result
    assert (pa.array(sources).type, pa.array(targets).type, pa.array(counts).type) == (
        pa.uint32(), pa.uint32(), pa.uint64())
    return list(zip(pa.array(sources).to_pylist(), pa.array(targets).to_pylist(), pa.array(counts).to_pylist()))


@pytest.mark.parametrize(
    "users, locations, expected",
    [
        ([], [], []),
        ([0, 0, 0, 0], [5, 3, 5, 7], [(3, 5, 1), (3, 7, 1), (5, 7, 1)]),
        ([0, 0, 1, 1, 2], [1, 2, 2, 1, 1], [(1, 2, 2)]),
        ([9, 4, 9, 4], [2**32 - 1, 0, 0, 2**32 - 1], [(0, 2**32 - 1, 2)]),
        ([7, 7, 7], [4, 4, 4], []),
    ],
)
def test_interest_network_examples(core, users, locations, expected):
    assert network(core.interest_network(u32(users), u32(locations))) == expected


def test_interest_network_against_networkx(core):
    nx = pytest.importorskip("networkx")
    rng = np.random.default_rng(11)
    n = 5000
    users = rng.integers(0, 300, n).astype(np.uint32) * 7 + 3
    locations = rng.zipf(1.6, n).astype(np.uint32) % 500
    got = network(core.interest_network(users, locations))
    g = nx.Graph()
    g.add_nodes_from(("u", int(u)) for u in set(users.tolist()))
    g.add_edges_from((("u", int(u)), ("l", int(l))) for u, l in zip(users, locations))
    proj = nx.bipartite.weighted_projected_graph(g, [("l", int(l)) for l in set(locations.tolist())])
    expected = sorted((min(a[1], b[1]), max(a[1], b[1]), w["weight"]) for a, b, w in proj.edges(data=True))
    assert got == expected
    # Rows grouped by user give the same network.
    order = np.argsort(users, kind="stable")
    assert network(core.interest_network(users[order], locations[order])) == got


def test_interest_network_hot_location_against_pandas(core):
    # Every user visits location 0: its edges alone are over a million user
    # pairs, counted apart from the rest.
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(2)
    users, k = 120_000, 10
    user = np.repeat(np.arange(users, dtype=np.uint32), k + 1)
    location = rng.integers(1, 40_000, (users, k + 1)).astype(np.uint32)
    location[:, 0] = 0
    location = location.ravel()
    df = pd.DataFrame({"u": user, "l": location}).drop_duplicates()
    pairs = df.merge(df, on="u")
    counts = pairs[pairs.l_x < pairs.l_y].groupby(["l_x", "l_y"]).size()
    sources, targets, got = core.interest_network(user, location)
    assert np.array_equal(np.asarray(sources), counts.index.get_level_values(0).to_numpy())
    assert np.array_equal(np.asarray(targets), counts.index.get_level_values(1).to_numpy())
    assert np.array_equal(np.asarray(got), counts.to_numpy())


@pytest.mark.parametrize(
    "users, locations, message",
    [
        (pa.array([1], pa.int64()), u32([1]), "expected uint32 Arrow array for user_codes"),
        (u32([1]), u64([1]), "expected uint32 Arrow array for location_ranks"),
        (u32([1, None]), u32([1]), "user_codes and location_ranks must not contain nulls"),
        (u32([1]), u32([None, 2]), "user_codes and location_ranks must not contain nulls"),
        (u32([1, 2]), u32([1]), "user_codes and location_ranks must have the same length"),
    ],
)
def test_interest_network_errors(core, users, locations, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        core.interest_network(users, locations)


# ---- common part of links and commuters ---------------------------------------------


def flows(seed, n, nodes=30, weighted=True, wide=False):
    rng = np.random.default_rng(seed)
    o = rng.integers(0, nodes, n)
    d = rng.integers(0, nodes, n)
    w = rng.integers(0, 5, n).astype(float) if weighted else None
    if wide:
        o, d = o.astype(np.uint64) + 2**40, d.astype(np.uint64) + 2**40
    return o, d, w


def cpl_cpc_reference(a, b):
    pd = pytest.importorskip("pandas")

    def links(o, d, w):
        df = pd.DataFrame({"o": o, "d": d, "w": 1.0 if w is None else w})
        df = df[(df.o != df.d) & (df.w != 0)]
        return df.groupby(["o", "d"]).w.sum()

    la, lb = links(*a), links(*b)
    both = la.to_frame("a").join(lb.to_frame("b"), how="inner")
    cpl = 2 * len(both) / (len(la) + len(lb)) if len(la) + len(lb) else 0.0
    total = la.sum() + lb.sum()
    cpc = 2 * np.minimum(both.a, both.b).sum() / total if total else 0.0
    return cpl, cpc


def arrow_side(o, d, w, wide):
    code = u64 if wide else u32
    return code(o), code(d), None if w is None else f64(w)


@pytest.mark.parametrize("wide", [False, True])
@pytest.mark.parametrize("weighted", [True, False])
def test_cpl_cpc_against_pandas(core, wide, weighted):
    a = flows(1, 3000, weighted=weighted, wide=wide)
    b = flows(2, 2000, weighted=weighted, wide=wide)
    cpl, cpc = cpl_cpc_reference(a, b)
    suffix = "_u64" if wide else ""
    args = arrow_side(*a, wide) + arrow_side(*b, wide)
    assert getattr(core, "common_part_of_links" + suffix)(*args) == pytest.approx(cpl, rel=1e-12)
    assert getattr(core, "common_part_of_commuters" + suffix)(*args) == pytest.approx(cpc, rel=1e-12)


def test_cpl_cpc_examples(core):
    o, d = u32([1, 2, 5]), u32([2, 3, 6])
    w = f64([2.0, 3.0, 4.0])
    empty = u32([])
    for fn in (core.common_part_of_links, core.common_part_of_commuters):
        assert fn(o, d, w, o, d, w) == 1.0
        assert fn(empty, empty, None, empty, empty, None) == 0.0
    # One link against an empty side: CPC sums nothing from -0.0.
    assert core.common_part_of_links(u32([1]), u32([2]), None, empty, empty, None) == 0.0
    cpc = core.common_part_of_commuters(u32([1]), u32([2]), None, empty, empty, None)
    assert cpc == 0.0 and math.copysign(1.0, cpc) == -1.0
    # Self-loops, null codes, null and zero weights are left out; repeated links add up.
    oa = u32([1, 1, None, 3, 4, 1])
    da = u32([1, 2, 2, 4, 5, 2])
    wa = f64([5.0, 1.0, 7.0, None, 0.0, 2.0])
    ob, db, wb = u32([1]), u32([2]), f64([2.0])
    assert core.common_part_of_links(oa, da, wa, ob, db, wb) == 1.0
    assert core.common_part_of_commuters(oa, da, wa, ob, db, wb) == 2 * 2.0 / 5.0
    # No weights: every row weighs 1.0.
    assert core.common_part_of_commuters(u32([1, 1]), u32([2, 2]), None, ob, db, wb) == 2 * 2.0 / 4.0


def cpc_args(**change):
    args = dict(origin_a=u32([1, 2]), destination_a=u32([2, 3]), weight_a=f64([1.0, 1.0]),
                origin_b=u32([1, 2]), destination_b=u32([2, 3]), weight_b=None)
    args.update(change)
    return args


@pytest.mark.parametrize(
    "names, change, message",
    [
        ("all", dict(origin_a=u64([1, 2])), "expected uint32 Arrow array for origin_a"),
        ("all", dict(destination_b=pa.array([1, 2], pa.int32()), weight_a=u32([1, 1])),
         "expected uint32 Arrow array for destination_b"),
        ("all", dict(weight_a=u32([1, 1])), "weight_a must be an Arrow float64 array"),
        ("all", dict(weight_b=pa.array([1, 1], pa.float32())), "weight_b must be an Arrow float64 array"),
        ("all", dict(weight_a=f64([1.0, -1.0])), "flow weights must be finite and non-negative"),
        ("all", dict(weight_b=f64([math.nan, 1.0])), "flow weights must be finite and non-negative"),
        ("all", dict(origin_b=u32([None, 2]), weight_b=f64([math.inf, 1.0])),
         "flow weights must be finite and non-negative"),
        ("commuters", dict(origin_b=u32([1, 2, 3])), "origin_b, destination_b, and weight_b must have equal lengths"),
        ("commuters", dict(weight_a=f64([1.0, 1.0, 1.0])),
         "origin_a, destination_a, and weight_a must have equal lengths"),
        ("all", dict(destination_a=u32([2])), "origin_a, destination_a, and weight_a must have equal lengths"),
        ("all", dict(weight_b=f64([1.0])), "origin_b, destination_b, and weight_b must have equal lengths"),
    ],
)
def test_cpl_cpc_errors(core, names, change, message):
    fns = ["common_part_of_commuters"] + (["common_part_of_links"] if names == "all" else [])
    for fn in fns:
        with pytest.raises(ValueError, match=f"^{message}$"):
            getattr(core, fn)(**cpc_args(**change))


def test_cpl_longer_columns_are_cut_to_origin(core):
    # The links score reads as many rows as the origin column has.
    got = core.common_part_of_links(u32([1]), u32([2, 5]), f64([1.0, -1.0]), u32([1]), u32([2]), None)
    assert got == 1.0


def test_cpc_u64_messages(core):
    with pytest.raises(ValueError, match="^expected uint64 Arrow array for origin_a$"):
        core.common_part_of_commuters_u64(**cpc_args())


def cpc_distance_reference(a, b):
    a = [v for v in a if v is not None]
    b = [v for v in b if v is not None]
    n = sum(a)
    if not a or not b or n == 0:
        return 0.0
    m = max((v for v in a + b if not math.isnan(v)), default=-math.inf)
    if not (0 < m < math.inf):
        return 0.0
    h = math.ceil(m * 0.5)
    common = 0
    counts = [{}, {}]
    for s, values in enumerate((a, b)):
        for v in values:
            if math.isfinite(v) and v >= 0:
                k = min(math.floor(v * 0.5), h - 1)
                counts[s][k] = counts[s].get(k, 0) + 1
    for k, c in counts[0].items():
        common += min(c, counts[1].get(k, 0))
    return common / n


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ([1.0, 3.0], [1.5, 5.0], 0.25),
        ([1.0, -1.0], [1.0], 0.0),
        ([0.0, 0.0], [0.0], 0.0),
        ([0.5], [0.5], 2.0),
        ([4.0, 1.0], [3.0, 0.0], 2 / 5),  # 4.0 on the even boundary falls into the last class
        ([], [1.0], 0.0),
        ([1.0], [], 0.0),
        ([1.0, None, 3.0], [None, 1.5, 5.0], 0.25),  # nulls are left out
        ([1e300, 1.0], [1e300, 3.0], 1 / 1e300),  # sparse classes, whatever the largest value
        ([1.0, math.inf, -2.0], [1.0], 0.0),  # an infinite largest value
        ([1.0, math.nan], [1.0], math.nan),  # a NaN in values_a makes the sum NaN
    ],
)
def test_cpc_distance_examples(core, a, b, expected):
    got = core.common_part_of_commuters_distance(f64(a), f64(b))
    if math.isnan(expected):
        assert math.isnan(got)
    else:
        assert got == pytest.approx(expected, rel=1e-15)
        assert got == pytest.approx(cpc_distance_reference(a, b), rel=1e-15)


def test_cpc_distance_random(core):
    rng = np.random.default_rng(5)
    for scale in (3.0, 100.0, 1e12):
        a = list(rng.exponential(scale, 500))
        b = list(rng.exponential(scale, 300))
        got = core.common_part_of_commuters_distance(f64(a), f64(b))
        assert got == pytest.approx(cpc_distance_reference(a, b), rel=1e-12)


@pytest.mark.parametrize(
    "a, b, message",
    [
        (u32([1]), f64([1.0]), "values_a must be float64"),
        (f64([1.0]), pa.array([1], pa.int64()), "values_b must be float64"),
    ],
)
def test_cpc_distance_errors(core, a, b, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        core.common_part_of_commuters_distance(a, b)


# ---- thread-count independence -------------------------------------------------


def test_results_independent_of_thread_count():
    code = """
    import numpy as np, pyarrow as pa
    import trakelo._core as core
    rng = np.random.default_rng(3)
    n = 400_000
    users = rng.integers(0, 20_000, n).astype(np.uint32)
    locs = (rng.zipf(1.4, n) % 5000).astype(np.uint32)
    s, t, c = core.interest_network(users, locs)
    net = [int(np.asarray(x, dtype=np.uint64).sum() % 1000003) for x in (s, t, c)] + [len(c)]
    lat = 45 + rng.normal(0, 1, n); lon = 9 + rng.normal(0, 1, n)
    t_ms = rng.integers(0, 10**9, n).astype(np.int64)
    idx = rng.permutation(n).astype(np.uint64)
    ends = np.arange(0, n + 1, 17, dtype=np.uint64)[1:]
    msd = core.mean_square_displacement_indexed(lat, lon, t_ms, idx, ends, 3600.0)
    w = core.wasserstein(rng.normal(0, 1, n), rng.normal(0, 1, n // 3))
    o = rng.integers(0, 500, n).astype(np.uint32); d = rng.integers(0, 500, n).astype(np.uint32)
    cpc = core.common_part_of_commuters(o, d, rng.random(n), d, o, None)
    result = [net, msd.hex(), w.hex(), cpc.hex()]
    """
    assert run_single_cpu(code) == run_all_cpus(code)
